// relay_forward.cpp: a relay server's two hot forwards, a one-runner request and its runner's reply, done on the
// MessagePack bytes without making the message's values as Python objects and packing them again.
//
// The server must still read what it forwards: a text it cannot read, a value that is not a map, a kind a worker
// may not send, a runner it did not assign, a stale reply. So the message is unpacked (base64, LZ4) and every value
// in it is checked as unpack_response would read it, without building it; only the few top-level values the server
// decides on (kind, rid, runner id) are made. Whatever is not plainly readable here, or not of the one shape these
// forwards serve, is left to the caller (None): it reads the message in full and refuses it, or routes it, with
// its own texts. The check is conservative: it says yes only where unpack_response reads the message without error.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgpack_format.hpp"
#include "packed.hpp"
#include "unpack_read.hpp"

namespace kx::codec {
namespace {

using wire::Bytes;

// A top-level entry of the message: where its key and its value lie in the unpacked bytes.
struct Entry {
    std::string_view key;  // the key's text (every top-level key here is a str)
    const uint8_t* key_at;
    size_t key_len;
    const uint8_t* value_at;
    size_t value_len;
};

bool ascii_only(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] & 0x80) return false;
    return true;
}

// Whether unpack_response reads the value at `p_` (and every value in it) without error, stepping over it.
// Mirrors Unpacker (unpack_build.cpp): its nesting limit, its object count, its array dicts and extensions; the
// array dict's head it reads with the unpacker's own reader (unpack_read.hpp).
class Checker {
public:
    Checker(const uint8_t* p, size_t n, std::optional<uint64_t> max_objects)
        : p_(p), end_(p + n), objects_left_(max_objects ? *max_objects : UINT64_MAX) {}

    const uint8_t* position() const { return p_; }
    size_t remaining() const { return size_t(end_ - p_); }
    // Fewer objects than this left under the cap, and the forwarded message (a few entries more) might not pack.
    bool room_for_more() const { return objects_left_ >= 16; }

    bool message() { return charge(1) && value(0); }

    // A map's header at `p_`: its entry count, the header stepped over and charged as the unpacker does.
    bool map_head(int depth, size_t* n) {
        if (!remaining()) return false;
        const mp::MpType& t = mp::MP_TYPES[*p_];
        if (t.family != mp::MpFamily::Map || remaining() < size_t(1) + t.length_field) return false;
        *n = size_t(mp::size_of(t, p_ + 1));
        p_ += 1 + t.length_field;
        return enter(depth, 2 * *n, 2 * *n);
    }

    // A str at `p_` (a map key), its text returned.
    bool str(std::string_view* text) {
        if (!remaining()) return false;
        const mp::MpType& t = mp::MP_TYPES[*p_];
        if (t.family != mp::MpFamily::Str) return false;
        const uint8_t* at = p_;
        if (!value(1)) return false;
        size_t head = 1 + t.length_field;
        *text = std::string_view(reinterpret_cast<const char*>(at + head), size_t(p_ - at) - head);
        return true;
    }

    bool value(int depth) {
        if (!remaining()) return false;
        const uint8_t b = *p_++;
        const mp::MpType& t = mp::MP_TYPES[b];
        size_t n = 0;
        if (!length(t, &n)) return false;
        switch (t.family) {
            case mp::MpFamily::FixInt:
            case mp::MpFamily::Nil:
            case mp::MpFamily::False:
            case mp::MpFamily::True:
                return true;
            case mp::MpFamily::UInt:
            case mp::MpFamily::Int:
            case mp::MpFamily::Float:
                return skip(t.size);
            case mp::MpFamily::Str:
                return utf8(n);
            case mp::MpFamily::Bin:
                return skip(n);
            case mp::MpFamily::Ext:
                return ext(n, depth);
            case mp::MpFamily::Array:
                if (!enter(depth, n, n)) return false;
                for (size_t i = 0; i < n; ++i)
                    if (!value(depth + 1)) return false;
                return true;
            case mp::MpFamily::Map:
                return map(n, depth);
            case mp::MpFamily::NeverUsed:
                break;
        }
        return false;
    }

private:
    bool length(const mp::MpType& t, size_t* n) {
        if (!t.length_field) {
            *n = t.size;
            return true;
        }
        if (remaining() < t.length_field) return false;
        *n = size_t(mp::big_endian(p_, t.length_field));
        p_ += t.length_field;
        return true;
    }
    bool skip(size_t n) {
        if (remaining() < n) return false;
        p_ += n;
        return true;
    }
    bool charge(uint64_t n) {
        if (n > objects_left_) return false;
        objects_left_ -= n;
        return true;
    }
    bool enter(int depth, size_t elements, size_t min_bytes) {
        return depth < UNPACK_NEST_LIMIT && min_bytes <= remaining() && charge(elements);
    }
    bool utf8(size_t n) {
        if (remaining() < n) return false;
        if (!ascii_only(p_, n)) {
            // Rare in a relayed message: the interpreter's own strict decoder says what unpack_response would.
            PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p_), Py_ssize_t(n), nullptr);
            if (!s) {
                PyErr_Clear();
                return false;
            }
            Py_DECREF(s);
        }
        p_ += n;
        return true;
    }
    bool ext(size_t n, int depth) {
        if (remaining() < 1 + n) return false;
        const auto code = int8_t(*p_++);
        const uint8_t* data = p_;
        p_ += n;
        if (code == NUMPY_SCALAR_EXT_CODE) return numpy_scalar(data, n);
        if (code == TUPLE_EXT_CODE) return tuple(data, n, depth);
        return code != TIMESTAMP_EXT_CODE;  // a timestamp's data is read by msgpack's Timestamp: left to it
    }
    // The kinds and sizes numpy_scalar_from_ext (arrays.cpp) makes a scalar of.
    static bool numpy_scalar(const uint8_t* d, size_t n) {
        if (n == 0) return false;
        switch (d[0]) {
            case 'b':
                return n == 2;
            case 'f':
                return n == 3 || n == 5 || n == 9;
            case 'i':
            case 'u':
                return n == 2 || n == 3 || n == 5 || n == 9;
            default:
                return false;
        }
    }
    // A tuple extension: exactly one array, its elements checked at the extension's depth plus one.
    bool tuple(const uint8_t* data, size_t n, int depth) {
        const uint8_t* outer_end = end_;
        const uint8_t* after = p_;
        p_ = data, end_ = data + n;
        bool ok = n > 0 && mp::MP_TYPES[*p_].family == mp::MpFamily::Array;
        size_t len = 0;
        if (ok) ok = length(mp::MP_TYPES[*p_++], &len) && enter(depth, len, len);
        for (size_t i = 0; ok && i < len; ++i) ok = value(depth + 1);
        ok = ok && p_ == end_;
        p_ = after, end_ = outer_end;
        return ok;
    }
    bool map(size_t n, int depth) {
        if (!enter(depth, 2 * n, 2 * n)) return false;
        if (n == 4 && packed_array()) return true;
        for (size_t i = 0; i < n; ++i) {
            // Keys that make hashable objects only (a list, dict, array or tuple key is left to the full read).
            if (!remaining()) return false;
            const mp::MpType& t = mp::MP_TYPES[*p_];
            if (t.family == mp::MpFamily::Str) {
                std::string_view key;
                if (!str(&key)) return false;
                // A map holding the array flag is an array dict of another layout: the full read's general rebuild.
                if (key == ARRAY_FLAG_KEY) return false;
            } else if (t.family == mp::MpFamily::Array || t.family == mp::MpFamily::Map ||
                       t.family == mp::MpFamily::Ext || !value(depth + 1)) {
                return false;
            }
            if (!value(depth + 1)) return false;
        }
        return true;
    }
    // The array dict as the packer writes it, with a dtype NumPy takes and a buffer of exactly its elements
    // (Unpacker::packed_array); the position is unchanged when it is anything else.
    bool packed_array() {
        const uint8_t* start = p_;
        ArrayHeader h;
        if (read_array_header(&p_, end_, &h) && array_dtype(h) && charge(h.nd)) {
            p_ += h.buffer_len;
            return true;
        }
        p_ = start;
        return false;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    uint64_t objects_left_;
};

// A readable message's top-level map: its entries, every key a distinct str. False for anything else.
bool top_entries(const Bytes& plain, std::vector<Entry>& entries, bool* room) {
    Checker c(plain.data(), plain.size(), size_setting(MAX_UNPACKED_OBJECTS_NAME));
    size_t n = 0;
    if (!c.map_head(0, &n)) return false;
    entries.clear();
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Entry e{};
        e.key_at = c.position();
        if (!c.str(&e.key)) return false;
        e.key_len = size_t(c.position() - e.key_at);
        e.value_at = c.position();
        if (!c.value(1)) return false;
        e.value_len = size_t(c.position() - e.value_at);
        // A dict keeps the last of equal keys, and a map holding the array flag reads as an array: the full read's.
        if (e.key == ARRAY_FLAG_KEY) return false;
        for (const Entry& other : entries)
            if (other.key == e.key) return false;
        entries.push_back(e);
    }
    // Near the receivers' caps, the forwarded message (a few entries more) might not pack: the full read's way.
    std::optional<uint64_t> size_cap = size_setting(MAX_UNPACKED_SIZE_NAME);
    *room = c.room_for_more() && !(size_cap && plain.size() + 1024 > *size_cap);
    return c.remaining() == 0;
}

// The packed text's MessagePack bytes, or false when the text is not one the full read takes (left to it).
// `max_unpacked` is the server's own cap, checked on the size prefix before anything is decompressed.
bool plain_of(PyObject* packed, uint64_t max_unpacked, Bytes& out) {
    HeldBuffer held;
    const char* text = nullptr;
    size_t n = 0;
    if (PyUnicode_Check(packed)) {
        if (!PyUnicode_IS_ASCII(packed)) return false;
        text = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(packed));
        n = size_t(PyUnicode_GET_LENGTH(packed));
    } else {
        if (!held.take(packed)) return false;
        text = static_cast<const char*>(held.data());
        n = held.size();
    }
    std::array<uint8_t, 6> head{};
    size_t got = 0;
    std::string error;
    if (n < 8 || !wire::base64_decode(text, 8, head.data(), &got, &error)) return false;
    uint32_t size = 0;
    if (!wire::lz4_stored_size(head.data(), got, &size) || size > max_unpacked) return false;
    try {
        text_to_msgpack(packed, out);
    } catch (py::error_already_set&) {
        return false;
    }
    return true;
}

// A top-level value the server decides on, made as unpack_response makes it: nil, a bool, an integer, a float
// or a str. Null for any other value (the caller then leaves the message to the full read). `p` is a checked
// value of `n` bytes.
py::object scalar_of(const uint8_t* p, size_t n) {
    const mp::MpType& t = mp::MP_TYPES[p[0]];
    const size_t head = 1 + t.length_field;
    return scalar_object(p[0], t, p + head, n - head);
}

const Entry* find(const std::vector<Entry>& entries, std::string_view key) {
    for (const Entry& e : entries)
        if (e.key == key) return &e;
    return nullptr;
}

// The server's texts both forwards use, set once (set_relay_vocabulary) so that each call passes only the message.
struct Vocabulary {
    std::vector<std::string> reply_extras, not_forwarded;
    std::vector<std::pair<std::string, std::string>> renamed;
    std::string kind_key, rid_key, runner_id_key, runner_index_key, relay_ref_key, actions_key, rid_sep;
    std::string request_timeout_key;  // the worker's limit of one send, which the server's wait follows
    size_t text_below = 0;
    py::object extras;  // reply_extras as the caller's set, for splice_map
    bool set = false;
};

Vocabulary& vocabulary() {
    static auto* v = new Vocabulary();  // leaked, like every static the codec keeps
    return *v;
}

// The vocabulary both forwards read, once set_relay_vocabulary has set it.
const Vocabulary& set_vocabulary() {
    const Vocabulary& v = vocabulary();
    if (!v.set) kx::raise(PyExc_RuntimeError, "set_relay_vocabulary was not called");
    return v;
}

// The message `packed` unpacked into `plain`, and its top-level entries: false for a text or value the forwards
// leave to the full read (not readable here, not a map of distinct str keys, or too near the unpacker's limits
// for the entries a forward adds).
bool read_top_level(py::handle packed, uint64_t max_unpacked, Bytes& plain, std::vector<Entry>& entries) {
    bool room = false;
    return plain_of(packed.ptr(), max_unpacked, plain) && top_entries(plain, entries, &room) && room;
}

std::vector<std::string> texts_of(py::handle set) {
    std::vector<std::string> out;
    for (py::handle key : set) out.push_back(py::str(key).cast<std::string>());
    return out;
}

bool among(const std::vector<std::string>& texts, std::string_view key) {
    return std::find(texts.begin(), texts.end(), key) != texts.end();
}

void write_map_head(size_t count, Bytes& out) { wire::MsgpackWriter(out).pack_map(uint32_t(count)); }

void write_str(std::string_view s, Bytes& out) {
    wire::MsgpackWriter w(out);
    w.pack_str(uint32_t(s.size()));
    w.pack_str_body(s.data(), uint32_t(s.size()));
}

// The packed text of `mp`: a str below `text_below` characters, the ASCII bytes otherwise (encode_to_send's forms).
py::object packed_text(const Bytes& mp, size_t text_below) {
    py::bytes out = compress_to_bytes(mp);
    if (size_t(PyBytes_GET_SIZE(out.ptr())) >= text_below) return out;
    return steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(out.ptr()), PyBytes_GET_SIZE(out.ptr()), nullptr));
}

// ---- forward_request's stages, in its order: each answers false or null for a request left to the full read ----

// A value the relay writes into a runner's request as text (a rid, a runner id): a str or an integer (a bool,
// which Python counts among the integers, is neither here).
bool is_id(py::handle value) { return PyUnicode_Check(value.ptr()) || PyLong_CheckExact(value.ptr()); }

// An id as routing keys a runner: a str as it is, an integer as its text. Null for a null or any other value.
py::object id_text(py::object value) {
    if (!value || !is_id(value)) return {};
    return PyUnicode_Check(value.ptr()) ? value : py::str(value);
}

// What the request says of itself: its kind (written on as it came, nil without one), its rid, and its worker's
// limit of one send (Ellipsis without one: the server's own window applies).
struct RequestHead {
    const Entry* kind_entry = nullptr;
    py::object kind = py::none();
    py::object rid = py::none();
    py::object request_timeout = py::ellipsis();
};

// The kind (any scalar) and the rid (an id: it is written into the runner's rid as text).
bool read_head(const Vocabulary& v, const std::vector<Entry>& entries, RequestHead* head) {
    head->kind_entry = find(entries, v.kind_key);
    if (head->kind_entry) {
        head->kind = scalar_of(head->kind_entry->value_at, head->kind_entry->value_len);
        if (!head->kind) return false;
    }
    if (const Entry* e = find(entries, v.rid_key)) {
        head->rid = scalar_of(e->value_at, e->value_len);
        if (!head->rid || !is_id(head->rid)) return false;
    }
    if (const Entry* e = find(entries, v.request_timeout_key)) {
        head->request_timeout = scalar_of(e->value_at, e->value_len);
        if (!head->request_timeout) return false;
    }
    return true;
}

// An entry the runner gets, under the name it reads.
struct Forwarded {
    const Entry* entry;
    std::string_view name;
};

// The entries that reach the runner (all but `not_forwarded`), renamed as routing.split renames them. False where
// split's dict would merge two of them, or one with an entry the server writes itself (kind, rid, relay ref).
bool forwarded_entries(const Vocabulary& v, const std::vector<Entry>& entries, std::vector<Forwarded>& body) {
    for (const Entry& e : entries) {
        if (among(v.not_forwarded, e.key)) continue;
        std::string_view name = e.key;
        for (const auto& [from, to] : v.renamed)
            if (from == e.key) {
                name = to;
                break;
            }
        if (name == v.kind_key || name == v.rid_key || name == v.relay_ref_key) return false;
        for (const Forwarded& f : body)
            if (f.name == name) return false;
        body.push_back({&e, name});
    }
    return true;
}

// The runner the request is for, as routing keys it: the runner index's id, or else the one key (a str or an
// integer) of every forwarded map, the same bytes in each. Null where neither names exactly one runner.
py::object runner_key(const Vocabulary& v, const std::vector<Entry>& entries, const std::vector<Forwarded>& body) {
    if (const Entry* index = find(entries, v.runner_index_key))
        return id_text(scalar_of(index->value_at, index->value_len));
    const uint8_t* key_at = nullptr;
    size_t key_len = 0;
    for (const Forwarded& f : body) {
        const Entry& e = *f.entry;
        const mp::MpType& t = mp::MP_TYPES[e.value_at[0]];
        if (t.family != mp::MpFamily::Map || mp::size_of(t, e.value_at + 1) != 1) return {};
        const uint8_t* k = e.value_at + 1 + t.length_field;
        const mp::MpFamily f_key = mp::MP_TYPES[k[0]].family;
        if (f_key != mp::MpFamily::Str && f_key != mp::MpFamily::FixInt && f_key != mp::MpFamily::UInt &&
            f_key != mp::MpFamily::Int)
            return {};
        Checker c(k, e.value_len - size_t(k - e.value_at), std::nullopt);
        if (!c.value(0)) return {};
        const size_t len = size_t(c.position() - k);
        if (key_at && (len != key_len || std::memcmp(k, key_at, len) != 0)) return {};
        key_at = k, key_len = len;
    }
    if (!key_at) return {};
    return id_text(scalar_of(key_at, key_len));
}

// The runner's slot: what `bindings` gives for `key` when the runner is among `assigned` (the connection's) and
// the slot is an integer. Null otherwise.
py::object runner_slot(py::handle assigned, py::handle bindings, py::handle key) {
    const int in = PySet_Contains(assigned.ptr(), key.ptr());
    if (in < 0) throw py::error_already_set();
    if (!in) return {};
    PyObject* slot = PyDict_GetItemWithError(bindings.ptr(), key.ptr());
    if (!slot) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    if (!PyLong_CheckExact(slot)) return {};
    return py::reinterpret_borrow<py::object>(slot);
}

// Environments stepped: the entries of the map the runner reads as its actions (routing's _env_count), one when
// that is no map or the request has none.
size_t environments_stepped(const Vocabulary& v, const std::vector<Forwarded>& body) {
    for (const Forwarded& f : body) {
        if (f.name != v.actions_key) continue;
        const uint8_t* at = f.entry->value_at;
        const mp::MpType& t = mp::MP_TYPES[at[0]];
        if (t.family != mp::MpFamily::Map) return 1;
        // A checked map that holds the array flag is an array dict (its first key), which reads as no map.
        const uint8_t* first = at + 1 + t.length_field;
        const size_t flag_len = sizeof ARRAY_FLAG_KEY - 1;
        const bool array = size_t(f.entry->value_len - size_t(first - at)) > flag_len &&
                           first[0] == mp::MP_FIXSTR_FIRST + flag_len &&
                           std::memcmp(first + 1, ARRAY_FLAG_KEY, flag_len) == 0;
        return array ? 1 : size_t(mp::size_of(t, at + 1));
    }
    return 1;
}

// The runner request's rid (routing.runner_rid): the worker's, the separator, the slot; None without a rid.
py::object runner_rid_of(const Vocabulary& v, py::handle rid, py::handle slot) {
    if (rid.is_none()) return py::none();
    return py::str(py::str(rid).cast<std::string>() + v.rid_sep + py::str(slot).cast<std::string>());
}

// The runner's request, packed, as routing.split writes it: the kind first, the forwarded entries under their
// runner names (their bytes as they came), the relay ref, and the runner rid when there is one.
py::str runner_request(const Vocabulary& v, const RequestHead& head, const std::vector<Forwarded>& body,
                       py::handle relay_ref, py::handle runner_rid, size_t plain_size) {
    Scratch out(plain_size + 64);
    write_map_head(1 + body.size() + 1 + (runner_rid.is_none() ? 0 : 1), *out);
    write_str(v.kind_key, *out);
    if (head.kind_entry)
        out->append(head.kind_entry->value_at, head.kind_entry->value_len);
    else
        *out->extend(1) = mp::MP_NIL;
    for (const Forwarded& f : body) {
        if (f.name == f.entry->key)
            out->append(f.entry->key_at, f.entry->key_len);
        else
            write_str(f.name, *out);
        out->append(f.entry->value_at, f.entry->value_len);
    }
    write_str(v.relay_ref_key, *out);
    pack_payload(relay_ref, *out);
    if (!runner_rid.is_none()) {
        write_str(v.rid_key, *out);
        pack_payload(runner_rid, *out);
    }
    return compress_to_text(*out);
}

}  // namespace

// The worker's reply to its one-runner request, from the runner's reply `packed`: (the reply's `rid` key, the
// packed text to send). The reply's entries less `extras`, then `kind_key`: kind, the reply's `runner_id_key`
// entry if it has one, and `rid_key`: rid unless rid is None, as routing.join writes them. A long text of bytes
// is spliced (map_splice.cpp): its observations are sent as views of it. None: the caller reads it in full.
py::object forward_reply(py::object packed, uint64_t max_unpacked, py::object kind, py::object rid) {
    const Vocabulary& v = set_vocabulary();
    const size_t text_below = v.text_below;
    Scratch plain(0);
    std::vector<Entry> entries;
    if (!read_top_level(packed, max_unpacked, *plain, entries)) return py::none();
    const std::string &kind_text = v.kind_key, &runner_text = v.runner_id_key, &rid_text = v.rid_key;
    py::object got = py::none();
    if (const Entry* e = find(entries, rid_text)) {
        got = scalar_of(e->value_at, e->value_len);
        if (!got) return py::none();
    }
    const Entry* runner = find(entries, runner_text);
    const std::vector<std::string>& dropped = v.reply_extras;

    if (!PyUnicode_Check(packed.ptr()) && py::len(packed) >= text_below) {
        py::dict tail;
        tail[py::str(kind_text)] = kind;
        if (runner) {
            py::object value = scalar_of(runner->value_at, runner->value_len);
            if (!value) return py::none();
            tail[py::str(runner_text)] = value;
        }
        if (!rid.is_none()) tail[py::str(rid_text)] = rid;
        py::object pieces = splice_map(packed, v.extras, tail);
        if (!pieces.is_none()) return py::make_tuple(got, pieces);
    }
    size_t count = 1 + (runner ? 1 : 0) + (rid.is_none() ? 0 : 1);
    for (const Entry& e : entries) count += among(dropped, e.key) ? 0 : 1;
    Scratch out(plain->size() + 128);
    write_map_head(count, *out);
    for (const Entry& e : entries) {
        if (among(dropped, e.key)) continue;
        out->append(e.key_at, e.key_len + e.value_len);  // the value follows its key
    }
    write_str(kind_text, *out);
    pack_payload(kind, *out);
    if (runner) out->append(runner->key_at, runner->key_len + runner->value_len);
    if (!rid.is_none()) {
        write_str(rid_text, *out);
        pack_payload(rid, *out);
    }
    return py::make_tuple(got, packed_text(*out, text_below));
}

// A worker's request to one runner, read and rewritten for that runner as routing.split writes it: (kind, rid,
// runner slot, environments stepped, packed runner request, the runner request's rid, the worker's limit of one
// send as the request gives it, Ellipsis when it gives none). The runner is the one
// `runner_index_key` names, or else the one key of every map the request forwards; it must be among `assigned`
// (the connection's runner keys), and `bindings` gives its slot. None for anything else (several runners, a
// runner not assigned, a value or key the split would refuse or merge, a text the full read must judge).
py::object forward_request(py::object packed, uint64_t max_unpacked, py::object assigned, py::dict bindings,
                           py::str relay_ref) {
    const Vocabulary& v = set_vocabulary();
    Scratch plain(0);
    std::vector<Entry> entries;
    RequestHead head;
    std::vector<Forwarded> body;
    if (!read_top_level(packed, max_unpacked, *plain, entries) || !read_head(v, entries, &head) ||
        !forwarded_entries(v, entries, body))
        return py::none();
    py::object key = runner_key(v, entries, body);
    py::object slot = key ? runner_slot(assigned, bindings, key) : py::object();
    if (!slot) return py::none();
    const size_t steps = environments_stepped(v, body);
    py::object runner_rid = runner_rid_of(v, head.rid, slot);
    py::str text = runner_request(v, head, body, relay_ref, runner_rid, plain->size());
    return py::make_tuple(head.kind, head.rid, slot, steps, text, runner_rid, head.request_timeout);
}

void set_relay_vocabulary(py::object reply_extras, py::object not_forwarded, py::dict renamed, py::dict keys,
                          py::str rid_sep, size_t text_below) {
    Vocabulary& v = vocabulary();
    v.reply_extras = texts_of(reply_extras);
    v.not_forwarded = texts_of(not_forwarded);
    v.renamed.clear();
    for (auto item : renamed)
        v.renamed.emplace_back(py::str(item.first).cast<std::string>(), py::str(item.second).cast<std::string>());
    auto key = [&](const char* name) { return py::str(keys[name]).cast<std::string>(); };
    v.kind_key = key("kind"), v.rid_key = key("rid"), v.runner_id_key = key("runner_id");
    v.runner_index_key = key("runner_index"), v.relay_ref_key = key("relay_ref"), v.actions_key = key("actions");
    v.request_timeout_key = key("request_timeout");
    v.rid_sep = rid_sep.cast<std::string>();
    v.text_below = text_below;
    v.extras = reply_extras;
    v.set = true;
}

void define_relay_forward(py::module_& m) {
    m.def("set_relay_vocabulary", &set_relay_vocabulary, py::arg("reply_extras"), py::arg("not_forwarded"),
          py::arg("renamed"), py::arg("keys"), py::arg("rid_sep"), py::arg("text_below"),
          "The relay's texts forward_reply and forward_request use: the reply entries not forwarded, the request "
          "entries not forwarded, the request keys renamed for runners, the keys by role (kind, rid, runner_id, "
          "runner_index, relay_ref, actions, request_timeout), the rid separator, and the length from which a text is "
          "sent as bytes.");
    m.def("forward_reply", &forward_reply,
          "forward_reply(packed, max_unpacked, kind, rid): a runner's reply to a one-runner request as its worker's "
          "reply, without unpacking its values: (the reply's rid, the packed text or its pieces). None unless every "
          "value reads back and the reply is a map with distinct str keys.");
    m.def("forward_request", &forward_request,
          "forward_request(packed, max_unpacked, assigned, bindings, relay_ref): a worker's request to one assigned "
          "runner, rewritten for it without unpacking its values: (kind, rid, slot, environments stepped, packed "
          "runner request, runner rid, the worker's limit of one send or Ellipsis). None for any other request.");
}

}  // namespace kx::codec
