// slices.hpp: reading slice frames and reassembling relay messages, without I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::relay {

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

// Slot lists of the messages being reassembled, keyed by (ref, tag).
class Reassembly {
public:
    // Pieces by index, stored sparsely: nothing is allocated from the announced total.
    struct Slots {
        int64_t total = 0;
        std::map<int64_t, std::string> pieces;
        size_t bytes = 0;
        bool text = false, binary = false;  // which frame kinds delivered pieces
    };

    // Puts `chunk` into slot `index` of the message (ref, tag) of `total` pieces
    // (the total of the message's first slice counts). Returns the joined packed
    // text once every slot is filled, and forgets the message. Throws
    // std::out_of_range for an index outside the slot list, std::length_error
    // when the pieces held exceed `max_bytes`, std::invalid_argument when they
    // mix text and binary frames.
    std::optional<std::string> add(std::string ref, std::string tag, int64_t index, int64_t total,
                                   std::string_view chunk, bool binary, size_t max_bytes);

private:
    std::map<std::pair<std::string, std::string>, Slots> messages_;
};

}  // namespace kx::relay
