// packed_text.cpp: the byte side of the packed message: scratch buffers, and MessagePack bytes to LZ4 + base64
// text and back, with the GIL released over large buffers and the unpacked size capped before decompressing.
#include <algorithm>
#include <array>

#include "packed.hpp"

namespace kx::codec {
namespace {

using wire::Bytes;

class ScratchPool {
public:
    Bytes* take() {
        for (auto& slot : free_) {
            if (slot) {
                Bytes* b = slot;
                slot = nullptr;
                b->resize(0);
                return b;
            }
        }
        return new Bytes();
    }
    void give(Bytes* b) {
        if (b->capacity() <= SCRATCH_KEEP_AT_MOST) {
            for (auto& slot : free_) {
                if (!slot) {
                    slot = b;
                    return;
                }
            }
        }
        delete b;
    }

private:
    std::array<Bytes*, SCRATCH_KEEP> free_{};
};

ScratchPool& scratch_pool() {
    static auto* p = new ScratchPool();  // leaked, like every static the codec keeps
    return *p;
}

// Runs `fn` without the GIL when `n` bytes make it worth it.
template <class F>
auto maybe_without_gil(size_t n, F&& fn) {
    if (n > RELEASE_GIL_ABOVE) {
        py::gil_scoped_release nogil;
        return fn();
    }
    return fn();
}

// The input of unpack_response as bytes: an ASCII text's own storage, or a buffer export held for the whole
// decode, so a bytearray cannot be resized under the GIL-free passes.
class InputBytes {
public:
    explicit InputBytes(PyObject* o) {
        if (PyUnicode_Check(o)) {
            if (!PyUnicode_IS_ASCII(o)) {
                // The text encoding is ASCII: let the codec raise its own UnicodeEncodeError.
                PyObject* encoded = PyUnicode_AsASCIIString(o);
                if (!encoded) throw py::error_already_set();
                Py_DECREF(encoded);
                kx::raise(PyExc_UnicodeError, "packed text is not ASCII");
            }
            data_ = PyUnicode_AsUTF8AndSize(o, &size_);
            if (!data_) throw py::error_already_set();
            return;
        }
        if (!view_.take(o)) {
            PyErr_Format(PyExc_TypeError, "argument should be a bytes-like object or ASCII string, not '%.100s'",
                         Py_TYPE(o)->tp_name);
            throw py::error_already_set();
        }
        data_ = static_cast<const char*>(view_.data());
        size_ = Py_ssize_t(view_.size());
    }
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;
    const char* data() const { return data_; }
    size_t size() const { return size_t(size_); }

private:
    HeldBuffer view_;
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
};

// Refuses a block that would decompress to more than MAX_UNPACKED_SIZE bytes, before any of it is made.
void check_unpacked_size(uint32_t size) {
    std::optional<uint64_t> cap = size_setting(MAX_UNPACKED_SIZE_NAME);
    if (cap && size > *cap)
        kx::raise(PyExc_ValueError, "packed message would unpack to " + std::to_string(size) +
                                        " bytes, more than the limit of " + std::to_string(*cap) + " bytes (" +
                                        MAX_UNPACKED_SIZE_NAME + ")");
}

// Below this many bytes of MessagePack the block is always compressed: the probe would cost more than it saves.
constexpr size_t PROBE_ABOVE = 64 * 1024;

// The base64 text of an LZ4 block of literals alone: the block's header, then the MessagePack bytes encoded
// straight from where they are, never copied into a block first. The header is topped up with the first
// bytes of the body to a multiple of three, so that the two encodings join without padding between them.
void literal_text(const Bytes& mp, const TextSink& sink) {
    Scratch head(8 + mp.size() / 255);  // prefix, token, one length byte per 255 literals, and the top-up
    wire::lz4_literal_header(mp.size(), *head);
    size_t lead = std::min((3 - head->size() % 3) % 3, mp.size());
    head->append(mp.data(), lead);
    char* dst = sink(wire::base64_encoded_size(head->size() + mp.size() - lead));
    maybe_without_gil(mp.size(), [&] {
        wire::base64_encode(head->data(), head->size(), dst);
        wire::base64_encode(mp.data() + lead, mp.size() - lead, dst + head->size() / 3 * 4);
    });
}

// A large message that did not compress is a block of literals alone: its MessagePack bytes are the text's own
// bytes after the block's header. They are decoded from base64 straight into `out`, with no block copied out of
// a buffer in between. False for any other message (a short one, a compressed block, a text that is not what
// its header says): the ordinary decode then reads it and names any fault. `out` may have been written then.
bool literals_into(const InputBytes& in, Bytes& out) {
    const size_t n = in.size();
    if (n < wire::base64_encoded_size(PROBE_ABOVE) || n % 4) return false;
    const char* text = in.data();
    const size_t total = n / 4 * 3 - wire::base64_padding(text, n);
    std::array<uint8_t, 6> first;
    size_t got = 0;
    std::string error;
    if (!wire::base64_decode(text, 8, first.data(), &got, &error)) return false;
    uint32_t size = 0;
    wire::lz4_stored_size(first.data(), got, &size);
    if (size <= PROBE_ABOVE) return false;
    const size_t head = wire::lz4_literal_header_size(size);
    if (total != head + size) return false;  // which also bounds what is made below by the text
    Scratch expected(head);
    wire::lz4_literal_header(size, *expected);
    // The header, and the literals that share its last group of three bytes, decoded apart and compared.
    const size_t lead = (3 - head % 3) % 3;
    Scratch start(head + lead);
    start->resize(head + lead);
    if (!wire::base64_decode(text, (head + lead) / 3 * 4, start->data(), &got, &error) || got != head + lead ||
        std::memcmp(start->data(), expected->data(), head) != 0)
        return false;
    check_unpacked_size(size);
    out.resize(size);
    std::memcpy(out.data(), start->data() + head, lead);
    const size_t from = (head + lead) / 3 * 4;
    bool ok = maybe_without_gil(
        size, [&] { return wire::base64_decode(text + from, n - from, out.data() + lead, &got, &error); });
    return ok && got == size - lead;  // else the ordinary decode reads it again and names the fault
}

}  // namespace

void copy_bytes(void* dst, const void* src, size_t n) {
    if (n > COPY_WITHOUT_GIL_ABOVE) {
        py::gil_scoped_release nogil;
        std::memcpy(dst, src, n);
    } else if (n) {
        std::memcpy(dst, src, n);
    }
}

Scratch::Scratch(size_t reserve) : b_(scratch_pool().take()) { b_->reserve(reserve); }
Scratch::~Scratch() { scratch_pool().give(b_); }

void compress_into(const Bytes& mp, const TextSink& sink) {
    if (mp.size() > wire::LZ4_MAX_INPUT)
        kx::raise(PyExc_ValueError, "payload too large to pack: " + std::to_string(mp.size()) + " bytes");
    if (mp.size() > PROBE_ABOVE && !wire::lz4_worth_compressing(mp.data(), mp.size())) return literal_text(mp, sink);
    Scratch z(wire::lz4_compressed_bound(mp.size()));
    size_t zn = maybe_without_gil(mp.size(), [&] { return wire::lz4_compress(mp.data(), mp.size(), z->data()); });
    char* dst = sink(wire::base64_encoded_size(zn));
    maybe_without_gil(zn, [&] { wire::base64_encode(z->data(), zn, dst); });
}

py::str compress_to_text(const Bytes& mp) {
    // Base64 goes straight into the storage of a new ASCII text; nobody else sees the text before it is
    // returned, so filling it without the GIL is safe.
    py::object text;
    compress_into(mp, [&](size_t n) {
        text = steal(PyUnicode_New(Py_ssize_t(n), 127));
        return reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.ptr()));
    });
    return py::reinterpret_steal<py::str>(text.release());
}

py::bytes compress_to_bytes(const Bytes& mp) {
    py::object out;
    compress_into(mp, [&](size_t n) {
        out = steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(n)));
        return PyBytes_AS_STRING(out.ptr());
    });
    return py::reinterpret_steal<py::bytes>(out.release());
}

void text_to_msgpack(PyObject* packed, Bytes& out) {
    InputBytes in(packed);
    if (literals_into(in, out)) return;
    Scratch z(wire::base64_decoded_bound(in.size()));
    size_t zn = 0;
    std::string error;
    bool ok =
        maybe_without_gil(in.size(), [&] { return wire::base64_decode(in.data(), in.size(), z->data(), &zn, &error); });
    if (!ok) kx::raise(refs().binascii_error, error);

    uint32_t size = 0;
    if (!wire::lz4_stored_size(z->data(), zn, &size)) kx::raise(PyExc_ValueError, "Input source data size too small");
    check_unpacked_size(size);
    out.resize(size);
    out.reserve(1);  // a valid pointer even for an empty message
    ok = maybe_without_gil(size, [&] { return wire::lz4_decompress(z->data(), zn, out.data(), size, &error); });
    if (!ok) kx::raise(refs().lz4_block_error, error);
}

void define_packed_text(py::module_& m) {
    m.def("pack_request", &pack_request,
          "Payload to packed text: MessagePack, one LZ4 block, base64. Refuses payloads over the receivers' "
          "MAX_UNPACKED_SIZE or MAX_UNPACKED_OBJECTS.");
    m.def("pack_request_bytes", &pack_request_bytes,
          "pack_request's packed text as its ASCII bytes (for a writer: no text object between).");
    m.def("unpack_response", &unpack_response,
          "Packed text (str or bytes) back to the payload. Refuses messages over MAX_UNPACKED_SIZE bytes or "
          "MAX_UNPACKED_OBJECTS objects.");
    m.def("splice_map", &splice_map, py::arg("packed"), py::arg("drop"), py::arg("tail"),
          "The packed map `packed` (bytes of its text) with the entries keyed by `drop` left out and `tail`'s "
          "entries added at its end, as (head, view of `packed`, rest): ASCII bytes to write one after another. "
          "None unless the message is a block of literals alone whose kept entries are one run of at least 12 KiB.");
}

}  // namespace kx::codec
