// map_splice.cpp: a large packed map sent on with some top-level entries left out and others added at its end,
// without unpacking or encoding again the entries it keeps.
//
// A relay server renames a reply's bookkeeping entries (request id, kind, runner id) and passes the rest on as it
// came. A message that does not compress travels as an LZ4 block of literals alone, so its MessagePack bytes lie in
// the base64 text as they are, every three bytes four characters. The kept entries' characters can be sent again
// where they lie when those entries start at the same offset, modulo three, in the new message; the width of the
// new map's header (fixmap, map 16 or map 32, all valid MessagePack) arranges that. Only the block's header, the
// map's header, a byte or two at each edge of the kept entries and the added entries are encoded anew.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "packed.hpp"

namespace kx::codec {
namespace {

using wire::Bytes;

// Fewer reused bytes than this and packing the joined value anew costs about as little.
constexpr size_t SPLICE_AT_LEAST = 12 * 1024;
// MessagePack headers read while walking the top-level entries: a map of many small values is left to the packer.
constexpr size_t WALK_BUDGET = 4096;
// Longest key compared with the keys to leave out (longer ones are never among them).
constexpr size_t KEY_COMPARED_AT_MOST = 64;

// The bytes under a strict base64 text, read anywhere by decoding only the groups of four characters that hold them.
class Under {
public:
    Under(const char* text, size_t n) : text_(text), n_(n) {
        if (n == 0 || n % 4) return;
        size_ = n / 4 * 3 - wire::base64_padding(text, n);
        ok_ = true;
    }
    bool ok() const { return ok_; }
    size_t size() const { return size_; }

    // `len` bytes from byte `at` into `out`; false when they lie past the end or the text there is not base64.
    bool read(size_t at, size_t len, uint8_t* out) const {
        if (!ok_ || at > size_ || len > size_ - at) return false;
        while (len) {
            size_t group = at / 3, skip = at % 3;
            size_t take = std::min(len, CHUNK - skip);
            size_t chars = std::min((skip + take + 2) / 3 * 4, n_ - group * 4);
            std::array<uint8_t, CHUNK + 3> buf;
            size_t got = 0;
            std::string error;
            if (!wire::base64_decode(text_ + group * 4, chars, buf.data(), &got, &error) || got < skip + take)
                return false;
            std::memcpy(out, buf.data() + skip, take);
            out += take;
            at += take;
            len -= take;
        }
        return true;
    }

private:
    static constexpr size_t CHUNK = 45;  // bytes decoded a round: fifteen groups
    const char* text_;
    size_t n_;
    size_t size_ = 0;
    bool ok_ = false;
};

uint32_t big_endian(const uint8_t* p, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// Walks MessagePack values in [at, end) of the bytes under the text, reading headers only.
class Walker {
public:
    Walker(const Under& under, size_t end) : under_(under), end_(end) {}

    // Where the value at `at` ends, or 0 when it is not one whole value within the end (or costs too many reads).
    size_t skip(size_t at) {
        size_t pending = 1;
        while (pending) {
            if (at >= end_ || budget_ == 0) return 0;
            --budget_;
            --pending;
            std::array<uint8_t, 9> h{};
            size_t avail = std::min(h.size(), end_ - at);
            if (!under_.read(at, avail, h.data())) return 0;
            size_t head = 1, body = 0, items = 0;
            const uint8_t t = h[0];
            if (t <= 0x7f || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) {
                // a fixint, nil or a boolean: the byte alone
            } else if (t <= 0x8f) {
                items = size_t(t & 0x0f) * 2;
            } else if (t <= 0x9f) {
                items = t & 0x0f;
            } else if (t <= 0xbf) {
                body = t & 0x1f;
            } else {
                switch (t) {
                    case 0xc4:
                    case 0xd9:
                        head = 2;
                        body = h[1];
                        break;  // bin 8, str 8
                    case 0xc5:
                    case 0xda:
                        head = 3;
                        body = big_endian(&h[1], 2);
                        break;  // bin 16, str 16
                    case 0xc6:
                    case 0xdb:
                        head = 5;
                        body = big_endian(&h[1], 4);
                        break;  // bin 32, str 32
                    case 0xc7:
                        head = 3;
                        body = h[1];
                        break;  // ext 8: length, type
                    case 0xc8:
                        head = 4;
                        body = big_endian(&h[1], 2);
                        break;
                    case 0xc9:
                        head = 6;
                        body = big_endian(&h[1], 4);
                        break;
                    case 0xca:
                        head = 5;
                        break;  // float 32
                    case 0xcb:
                        head = 9;
                        break;  // float 64
                    case 0xcc:
                    case 0xd0:
                        head = 2;
                        break;
                    case 0xcd:
                    case 0xd1:
                        head = 3;
                        break;
                    case 0xce:
                    case 0xd2:
                        head = 5;
                        break;
                    case 0xcf:
                    case 0xd3:
                        head = 9;
                        break;
                    case 0xd4:
                        head = 2;
                        body = 1;
                        break;  // fixext: type, then 1, 2, 4, 8 or 16 bytes
                    case 0xd5:
                        head = 2;
                        body = 2;
                        break;
                    case 0xd6:
                        head = 2;
                        body = 4;
                        break;
                    case 0xd7:
                        head = 2;
                        body = 8;
                        break;
                    case 0xd8:
                        head = 2;
                        body = 16;
                        break;
                    case 0xdc:
                        head = 3;
                        items = big_endian(&h[1], 2);
                        break;
                    case 0xdd:
                        head = 5;
                        items = big_endian(&h[1], 4);
                        break;
                    case 0xde:
                        head = 3;
                        items = size_t(big_endian(&h[1], 2)) * 2;
                        break;
                    case 0xdf:
                        head = 5;
                        items = size_t(big_endian(&h[1], 4)) * 2;
                        break;
                    default:
                        return 0;  // 0xc1, never used
                }
            }
            if (head > avail) return 0;
            at += head;
            if (body > end_ - at) return 0;
            at += body;
            pending += items;
            if (pending > end_ - at) return 0;  // every value takes a byte at least
        }
        return at;
    }

private:
    const Under& under_;
    size_t end_;
    size_t budget_ = WALK_BUDGET;
};

// The key of the entry at `at` when it is a short text (empty otherwise).
std::string key_at(const Under& under, size_t at, size_t end) {
    std::array<uint8_t, 5> h{};
    size_t avail = std::min(h.size(), end - at);
    if (!under.read(at, avail, h.data())) return {};
    size_t head = 1, len = 0;
    if (h[0] >= 0xa0 && h[0] <= 0xbf)
        len = h[0] & 0x1f;
    else if (h[0] == 0xd9 && avail >= 2)
        head = 2, len = h[1];
    else if (h[0] == 0xda && avail >= 3)
        head = 3, len = big_endian(&h[1], 2);
    else
        return {};
    if (len == 0 || len > KEY_COMPARED_AT_MOST || head + len > end - at) return {};
    std::string key(len, '\0');
    if (!under.read(at + head, len, reinterpret_cast<uint8_t*>(key.data()))) return {};
    return key;
}

// Length of the MessagePack map header at the start of `b` and the entries it announces; false if none.
bool map_header(const uint8_t* b, size_t n, size_t* head, size_t* count) {
    if (n >= 1 && b[0] >= 0x80 && b[0] <= 0x8f) return *head = 1, *count = b[0] & 0x0f, true;
    if (n >= 3 && b[0] == 0xde) return *head = 3, *count = big_endian(b + 1, 2), true;
    if (n >= 5 && b[0] == 0xdf) return *head = 5, *count = big_endian(b + 1, 4), true;
    return false;
}

void write_map_header(size_t head, size_t count, Bytes& out) {
    uint8_t* p = out.extend(head);
    if (head == 1) {
        p[0] = uint8_t(0x80 | count);
    } else if (head == 3) {
        p[0] = 0xde, p[1] = uint8_t(count >> 8), p[2] = uint8_t(count);
    } else {
        p[0] = 0xdf, p[1] = uint8_t(count >> 24), p[2] = uint8_t(count >> 16), p[3] = uint8_t(count >> 8);
        p[4] = uint8_t(count);
    }
}

// Where the literals of a block of literals alone begin, or 0 when the block is anything else. `stored` is the
// size its prefix announces; the run of 255s is checked a chunk at a time.
size_t literals_start(const Under& under, uint32_t stored) {
    size_t h = wire::lz4_literal_header_size(stored);
    if (under.size() != h + stored) return 0;
    Bytes expected;
    wire::lz4_literal_header(stored, expected);
    std::array<uint8_t, 256> got;
    for (size_t at = 4; at < h; at += got.size()) {
        size_t n = std::min(got.size(), h - at);
        if (!under.read(at, n, got.data()) || std::memcmp(got.data(), expected.data() + at, n) != 0) return 0;
    }
    return h;
}

}  // namespace

py::object splice_map(py::object packed, py::object drop, py::dict tail) {
    if (PyUnicode_Check(packed.ptr())) return py::none();  // only the bytes of a text can be sent as views
    HeldBuffer held;
    if (!held.take(packed.ptr())) return py::none();
    const char* text = static_cast<const char*>(held.data());
    const size_t n = held.size();
    Under under(text, n);
    std::array<uint8_t, 4> prefix;
    if (!under.ok() || n < SPLICE_AT_LEAST || !under.read(0, 4, prefix.data())) return py::none();
    uint32_t stored = 0;
    wire::lz4_stored_size(prefix.data(), 4, &stored);
    const size_t h = literals_start(under, stored);
    if (h == 0) return py::none();
    const size_t end = h + stored;

    std::vector<std::string> dropped;
    for (py::handle key : drop) dropped.push_back(py::str(key).cast<std::string>());

    // The top-level entries, and which of them stay.
    std::array<uint8_t, 5> top{};
    size_t top_head = 0, count = 0;
    if (!under.read(h, std::min(top.size(), size_t(stored)), top.data()) ||
        !map_header(top.data(), std::min(top.size(), size_t(stored)), &top_head, &count))
        return py::none();
    Walker walker(under, end);
    size_t at = h + top_head, kept_from = 0, kept_to = 0, kept = 0;
    bool run_closed = false;
    for (size_t i = 0; i < count; ++i) {
        std::string key = key_at(under, at, end);
        size_t key_end = walker.skip(at);
        size_t entry_end = key_end ? walker.skip(key_end) : 0;
        if (!entry_end) return py::none();
        bool leave_out = !key.empty() && std::find(dropped.begin(), dropped.end(), key) != dropped.end();
        if (!leave_out) {
            if (run_closed) return py::none();  // kept entries on both sides of a dropped one
            if (!kept) kept_from = at;
            kept_to = entry_end;
            ++kept;
        } else if (kept) {
            run_closed = true;
        }
        at = entry_end;
    }
    if (at != end || !kept) return py::none();

    Scratch added(256);
    pack_payload(tail, *added);
    size_t tail_head = 0, tail_count = 0;
    if (!map_header(added->data(), added->size(), &tail_head, &tail_count)) return py::none();
    const size_t added_bytes = added->size() - tail_head;
    const size_t total = kept + tail_count;

    // The map header whose width puts the kept entries at their old offset modulo three.
    const size_t old_at = kept_from;
    size_t head = 0, body = 0;
    for (size_t width : {size_t(1), size_t(3), size_t(5)}) {
        if ((width == 1 && total > 15) || (width == 3 && total > 0xffff)) continue;
        size_t size = width + (kept_to - kept_from) + added_bytes;
        if ((wire::lz4_literal_header_size(size) + width) % 3 == old_at % 3) {
            head = width, body = size;
            break;
        }
    }
    if (!head || body > wire::LZ4_MAX_INPUT) return py::none();
    const size_t reuse_from = (old_at + 2) / 3 * 3, reuse_to = kept_to / 3 * 3;
    if (reuse_to < reuse_from + SPLICE_AT_LEAST) return py::none();

    // Before the reused characters: the block's header, the map's, and the kept bytes up to a group's start.
    Scratch before(wire::lz4_literal_header_size(body) + head + 2);
    wire::lz4_literal_header(body, *before);
    write_map_header(head, total, *before);
    if (!under.read(old_at, reuse_from - old_at, before->extend(reuse_from - old_at))) return py::none();
    // After them: the kept bytes from the last group's start, then the added entries.
    Scratch after(kept_to - reuse_to + added_bytes);
    if (!under.read(reuse_to, kept_to - reuse_to, after->extend(kept_to - reuse_to))) return py::none();
    after->append(added->data() + tail_head, added_bytes);

    auto encoded = [](const Bytes& b) {
        py::object out = steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(wire::base64_encoded_size(b.size()))));
        wire::base64_encode(b.data(), b.size(), PyBytes_AS_STRING(out.ptr()));
        return out;
    };
    py::object view = steal(PyMemoryView_FromObject(packed.ptr()));
    py::object middle = view[py::slice(py::int_(reuse_from / 3 * 4), py::int_(reuse_to / 3 * 4), py::none())];
    middle = middle.attr(KX_NAME("toreadonly"))();
    return py::make_tuple(encoded(*before), middle, encoded(*after));
}

}  // namespace kx::codec
