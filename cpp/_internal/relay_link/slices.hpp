// slices.hpp: reading slice frames and reassembling relay messages, without I/O and without Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::relay {

// What one unfinished message costs beyond its pieces (its key, slot index and bookkeeping):
// counted against the cap, so a flood of one-character first slices is bounded as well.
inline constexpr size_t MESSAGE_OVERHEAD_BYTES = 256;
// What one stored piece costs beyond its characters.
inline constexpr size_t PIECE_OVERHEAD_BYTES = 64;

// The five fields of a slice frame, viewed in the frame's own buffer.
struct SliceView {
    std::string_view tag, index, total, ref, chunk;
};

// Cuts `frame` at `sep` at most four times from the left. Returns the five
// fields, or nothing when the frame does not cut into exactly five (a whole
// packed message).
std::optional<SliceView> cut_slice(std::string_view frame, std::string_view sep);

// Integer reading of a slice number: surrounding blanks and a sign accepted.
std::optional<int64_t> parse_number(std::string_view text);

// Slot lists of the messages being reassembled, keyed by (ref, tag), with a cap on what all of
// them hold together: past it the oldest unfinished messages are dropped.
class Reassembly {
public:
    // An unfinished message dropped to stay under the cap.
    struct Dropped {
        std::string ref, tag;
        size_t bytes;
    };

    // `max_message_bytes`: the most one message's pieces may hold (past it the message fails).
    // `max_held_bytes`: the most all unfinished messages may hold together, overheads included.
    Reassembly(size_t max_message_bytes, size_t max_held_bytes)
        : max_message_(max_message_bytes), max_held_(max_held_bytes) {}

    // Puts `chunk` into slot `index` of the message (ref, tag) of `total` pieces
    // (the total of the message's first slice counts). Returns the joined packed
    // text once every slot is filled, and forgets the message. Throws
    // std::out_of_range for an index outside the slot list, std::length_error
    // when the message's pieces exceed the per-message limit, std::invalid_argument
    // when they mix text and binary frames. Past the cap on what is held, the
    // oldest unfinished messages are dropped (this one last) and listed in dropped().
    std::optional<std::string> add(std::string_view ref, std::string_view tag, int64_t index, int64_t total,
                                   std::string_view chunk, bool binary);

    // The messages dropped for the cap since the last call, oldest first.
    std::vector<Dropped> take_dropped() { return std::exchange(dropped_, {}); }
    size_t unfinished() const { return messages_.size(); }

private:
    using Key = std::pair<std::string, std::string>;
    // Pieces by index, stored sparsely: nothing is allocated from the announced total.
    struct Slots {
        int64_t total = 0;
        std::map<int64_t, std::string> pieces;
        size_t bytes = 0;                   // characters of the pieces
        size_t cost = 0;                    // what the message counts against the cap
        bool text = false, binary = false;  // which frame kinds delivered pieces
        uint64_t born = 0;                  // order of arrival of the message's first slice
    };
    using Table = std::map<Key, Slots>;

    void forget(Table::iterator it);
    // Drops the oldest messages until the cap holds again.
    void enforce_cap();

    size_t max_message_, max_held_;
    Table messages_;
    std::map<uint64_t, Table::iterator> ages_;  // oldest first
    uint64_t next_born_ = 0;
    size_t held_ = 0;
    std::vector<Dropped> dropped_;
};

}  // namespace kx::relay
