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
#include <optional>
#include <string_view>
#include <vector>

#include "msgpack_format.hpp"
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

// Walks MessagePack values in [at, end) of the bytes under the text, reading headers only.
class Walker {
public:
    Walker(const Under& under, size_t end) : under_(under), end_(end) {}

    // Where the value at `at` ends, or 0 when it is not one whole value within the end (or costs too many reads).
    size_t skip(size_t at) {
        uint64_t pending = 1;
        while (pending) {
            if (at >= end_ || budget_ == 0) return 0;
            --budget_;
            --pending;
            std::array<uint8_t, mp::MP_HEAD_MAX> h{};
            size_t avail = std::min(h.size(), end_ - at);
            if (!under_.read(at, avail, h.data())) return 0;
            const mp::MpType& t = mp::MP_TYPES[h[0]];
            if (t.family == mp::MpFamily::NeverUsed) return 0;
            const mp::MpExtent e = mp::extent_of(t, &h[1]);
            if (e.head > avail) return 0;
            at += e.head;
            if (e.body > end_ - at) return 0;
            at += e.body;
            pending += e.values;
            if (pending > end_ - at) return 0;  // every value takes a byte at least
        }
        return at;
    }

private:
    const Under& under_;
    size_t end_;
    size_t budget_ = WALK_BUDGET;
};

// The key of the entry at `at` when it is a short text (empty otherwise). A key as short as the compared ones
// is written as a fixstr, str 8 or str 16; the 32-bit form is not read.
std::string key_at(const Under& under, size_t at, size_t end) {
    std::array<uint8_t, 5> h{};
    size_t avail = std::min(h.size(), end - at);
    if (!under.read(at, avail, h.data())) return {};
    const mp::MpType& t = mp::MP_TYPES[h[0]];
    if (t.family != mp::MpFamily::Str || t.length_field > 2 || avail < size_t(1) + t.length_field) return {};
    const size_t head = 1 + t.length_field, len = size_t(mp::size_of(t, &h[1]));
    if (len == 0 || len > KEY_COMPARED_AT_MOST || head + len > end - at) return {};
    std::string key(len, '\0');
    if (!under.read(at + head, len, reinterpret_cast<uint8_t*>(key.data()))) return {};
    return key;
}

// Length of the MessagePack map header at the start of `b` and the entries it announces; false if none.
bool map_header(const uint8_t* b, size_t n, size_t* head, size_t* count) {
    if (n < 1) return false;
    const mp::MpType& t = mp::MP_TYPES[b[0]];
    if (t.family != mp::MpFamily::Map || n < size_t(1) + t.length_field) return false;
    *head = 1 + t.length_field;
    *count = size_t(mp::size_of(t, b + 1));
    return true;
}

void write_map_header(size_t head, size_t count, Bytes& out) {
    uint8_t* p = out.extend(head);
    if (head == 1) {
        p[0] = uint8_t(mp::MP_FIXMAP_FIRST | count);
    } else if (head == 3) {
        p[0] = mp::MP_MAP16, p[1] = uint8_t(count >> 8), p[2] = uint8_t(count);
    } else {
        p[0] = mp::MP_MAP32, p[1] = uint8_t(count >> 24), p[2] = uint8_t(count >> 16), p[3] = uint8_t(count >> 8);
        p[4] = uint8_t(count);
    }
}

// The top-level entries that stay, [from, to) of the bytes under the text: one run of `entries` entries.
struct KeptRun {
    size_t from, to, entries;
};

// The run of entries of the map whose header is at `h` (its bytes end at `end`) that are not keyed by `dropped`;
// nothing when the map does not walk to its end, keeps nothing, or keeps entries on both sides of a dropped one.
std::optional<KeptRun> kept_run(const Under& under, size_t h, size_t end, const std::vector<std::string>& dropped) {
    std::array<uint8_t, 5> top{};
    const size_t top_avail = std::min(top.size(), end - h);
    size_t top_head = 0, count = 0;
    if (!under.read(h, top_avail, top.data()) || !map_header(top.data(), top_avail, &top_head, &count))
        return std::nullopt;
    Walker walker(under, end);
    size_t at = h + top_head;
    KeptRun run{0, 0, 0};
    bool run_closed = false;
    for (size_t i = 0; i < count; ++i) {
        std::string key = key_at(under, at, end);
        size_t key_end = walker.skip(at);
        size_t entry_end = key_end ? walker.skip(key_end) : 0;
        if (!entry_end) return std::nullopt;
        bool leave_out = !key.empty() && std::find(dropped.begin(), dropped.end(), key) != dropped.end();
        if (!leave_out) {
            if (run_closed) return std::nullopt;  // kept entries on both sides of a dropped one
            if (!run.entries) run.from = at;
            run.to = entry_end;
            ++run.entries;
        } else if (run.entries) {
            run_closed = true;
        }
        at = entry_end;
    }
    if (at != end || !run.entries) return std::nullopt;
    return run;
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

    const std::optional<KeptRun> run = kept_run(under, h, end, dropped);
    if (!run) return py::none();
    const size_t kept_from = run->from, kept_to = run->to, kept = run->entries;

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
        if ((width == 1 && total > mp::MP_FIXMAP_MAX) || (width == 3 && total > mp::MP_MAP16_MAX)) continue;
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
