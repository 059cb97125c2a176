// wire_texts.cpp: the environment requests' vocabulary (kinds and keys) exported by the codec, so that Python
// code and the tests read the texts the C++ peers speak rather than spell them again.
#include <cctype>
#include <string>

#include "_internal/wire.hpp"
#include "codec.hpp"
#include "runtime/pybind.hpp"
#include "runtime/pyclass.hpp"

namespace kx::codec {

namespace {

// KIND_<TEXT IN CAPITALS> for every kind ("make_vec" is KIND_MAKE_VEC), and KINDS, every kind's text in the
// order of kx::wire::Kind.
void export_kinds(py::module_& m) {
    // Filled in step with the attributes, so KINDS lists the texts in the same order as the rows
    // of kx::wire::KINDS.
    py::list all;
    for (const kx::wire::KindText& row : kx::wire::KINDS) {
        std::string name = "KIND_";
        // Upper-cases byte by byte through unsigned char, because std::toupper on a negative char
        // is undefined. Characters that are not letters, such as the underscore, pass through
        // unchanged, so "make_vec" becomes KIND_MAKE_VEC.
        for (const char* c = row.text; *c; ++c) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        // The attribute and the KINDS entry are both made from the row's text, so the two always
        // read the same.
        m.attr(name.c_str()) = row.text;
        all.append(row.text);
    }
    // A tuple, so Python code cannot reorder or change the exported list in place.
    m.attr("KINDS") = py::tuple(all);
}

}  // namespace

// Binds each wire text to a module attribute named after its C++ constant, so Python code reads
// the same texts the C++ peers send instead of repeating them. The per-kind attributes come first,
// from export_kinds, and the keys follow, grouped by who sends them.
void export_wire_vocabulary(py::module_& m) {
    namespace w = kx::wire;
    export_kinds(m);
    // Each pair is an attribute name and the constant it is bound to; the attribute name is also
    // the constant's name, so the key a Python caller looks up matches the one in the C++ headers.
    kx::export_texts(m, {
                            // The relay message that is no request.
                            {"KIND_FAREWELL", w::KIND_FAREWELL},
                            // A worker's request.
                            {"KEY_TYPE", w::KEY_TYPE},
                            {"KEY_RUNNER_INDEX", w::KEY_RUNNER_INDEX},
                            {"KEY_ENV_NUMBERS", w::KEY_ENV_NUMBERS},
                            {"KEY_ACTION", w::KEY_ACTION},
                            {"KEY_SEEDS", w::KEY_SEEDS},
                            {"KEY_RESET_OPTIONS", w::KEY_RESET_OPTIONS},
                            {"KEY_FRAMEWORK", w::KEY_FRAMEWORK},
                            {"KEY_ENV_ID", w::KEY_ENV_ID},
                            {"KEY_MAKE_OPTIONS", w::KEY_MAKE_OPTIONS},
                            {"KEY_ENTRY_POINTS", w::KEY_ENTRY_POINTS},
                            {"KEY_NUM_ENVS", w::KEY_NUM_ENVS},
                            // A process worker's request.
                            {"KEY_SEED", w::KEY_SEED},
                            {"KEY_ENV_COUNT", w::KEY_ENV_COUNT},
                            {"KEY_ENTRY_POINT", w::KEY_ENTRY_POINT},
                            {"KEY_WORKER_ID", w::KEY_WORKER_ID},
                            // A runner's request.
                            {"KEY_RID", w::KEY_RID},
                            {"KEY_REQUEST_TIMEOUT", w::KEY_REQUEST_TIMEOUT},
                            {"KEY_RELAY_REF", w::KEY_RELAY_REF},
                            {"KEY_REF", w::KEY_REF},
                            {"KEY_ENV_IDS", w::KEY_ENV_IDS},
                            {"KEY_ENV_OPTION", w::KEY_ENV_OPTION},
                            {"KEY_OPTIONS", w::KEY_OPTIONS},
                            {"KEY_ACTIONS", w::KEY_ACTIONS},
                            {"KEY_KEYS", w::KEY_KEYS},
                            {"KEY_RUNNER_ID", w::KEY_RUNNER_ID},
                            // Replies.
                            {"KEY_OBS", w::KEY_OBS},
                            {"KEY_REWARD", w::KEY_REWARD},
                            {"KEY_TERMINATED", w::KEY_TERMINATED},
                            {"KEY_TRUNCATED", w::KEY_TRUNCATED},
                            {"KEY_INFO", w::KEY_INFO},
                            {"KEY_OBSERVATION_SPACE", w::KEY_OBSERVATION_SPACE},
                            {"KEY_ACTION_SPACE", w::KEY_ACTION_SPACE},
                            {"KEY_VECTOR_OBSERVATION_SPACE", w::KEY_VECTOR_OBSERVATION_SPACE},
                            {"KEY_VECTOR_ACTION_SPACE", w::KEY_VECTOR_ACTION_SPACE},
                            {"KEY_RENDER_MODE", w::KEY_RENDER_MODE},
                            {"KEY_RELEASES", w::KEY_RELEASES},
                            {"KEY_WARNINGS", w::KEY_WARNINGS},
                            {"KEY_OUTCOME", w::KEY_OUTCOME},
                            {"KEY_NOTE", w::KEY_NOTE},
                            {"KEY_REASON", w::KEY_REASON},
                            {"KEY_ERROR", w::KEY_ERROR},
                            {"KEY_ERROR_KIND", w::KEY_ERROR_KIND},
                            {"KEY_ERROR_EXCEPTION", w::KEY_ERROR_EXCEPTION},
                            {"KEY_ERROR_MESSAGE", w::KEY_ERROR_MESSAGE},
                            {"KEY_ERROR_TRACEBACK", w::KEY_ERROR_TRACEBACK},
                        });
}

// The two limits start at their defaults. The attribute names come from MAX_UNPACKED_SIZE_NAME and
// MAX_UNPACKED_OBJECTS_NAME rather than being spelled out here, so the attribute set here is the
// one that carries that constant's name.
void export_codec_texts(py::module_& m) {
    // Size settings, read at every call (None = no limit).
    m.attr(MAX_UNPACKED_SIZE_NAME) = py::int_(MAX_UNPACKED_SIZE_DEFAULT);
    // The object limit is set in the same way as the size limit, as a plain Python int that Python
    // code may replace.
    m.attr(MAX_UNPACKED_OBJECTS_NAME) = py::int_(MAX_UNPACKED_OBJECTS_DEFAULT);
    // Fixed wire texts, for the peers and the local server to compare with.
    kx::export_texts(m, {
                            {"DEFAULT_TAG", DEFAULT_TAG},
                            {"SLICE_SEPARATOR", SLICE_SEPARATOR},
                            {"SLICE_SIZE", SLICE_SIZE},
                            {"PACKED_TEXT_ENCODING", PACKED_TEXT_ENCODING},
                            {"ARRAY_FLAG_KEY", ARRAY_FLAG_KEY},
                            {"ARRAY_DTYPE_KEY", ARRAY_DTYPE_KEY},
                            {"ARRAY_SHAPE_KEY", ARRAY_SHAPE_KEY},
                            {"ARRAY_BUFFER_KEY", ARRAY_BUFFER_KEY},
                            {"ARRAY_EXT_CODE", ARRAY_EXT_CODE},
                            {"NUMPY_SCALAR_EXT_CODE", NUMPY_SCALAR_EXT_CODE},
                            {"TUPLE_EXT_CODE", TUPLE_EXT_CODE},
                            {"SPACE_TYPE_KEY", SPACE_TYPE_KEY},
                            {"SPACE_MAPPING_TAG", SPACE_MAPPING_TAG},
                            {"NAN_MARKER", NAN_MARKER},
                            {"POS_INF_MARKER", POS_INF_MARKER},
                            {"NEG_INF_MARKER", NEG_INF_MARKER},
                        });
}

}  // namespace kx::codec
