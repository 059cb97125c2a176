// slices.cpp: slice-frame cutting, number reading and reassembly under a cap.
#include "slices.hpp"

#include <stdexcept>

namespace kx::relay {

// The first four fields each end at the next `sep`; the fifth is everything left, so it may itself
// contain `sep`. For example, "a|1|3|r|x|y" cut at "|" gives tag a, index 1, total 3, ref r and
// chunk "x|y".
std::optional<SliceView> cut_slice(std::string_view frame, std::string_view sep) {
    std::string_view parts[4];
    size_t pos = 0;
    for (auto& part : parts) {
        size_t at = frame.find(sep, pos);
        if (at == std::string_view::npos) return std::nullopt;
        part = frame.substr(pos, at - pos);
        pos = at + sep.size();
    }
    return SliceView{parts[0], parts[1], parts[2], parts[3], frame.substr(pos)};
}

std::optional<int64_t> parse_number(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // With at most 18 digits the value stays below 10^18, under the int64_t maximum, so the loop
    // cannot overflow. A sign alone, or blanks only, gives nothing.
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The cost and the age entry are undone before the erase, because `ages_` holds this very iterator
// and the erase invalidates it.
void Reassembly::forget(Table::iterator it) {
    held_ -= it->second.cost;
    ages_.erase(it->second.born);
    messages_.erase(it);
}

void Reassembly::enforce_cap() {
    while (held_ > max_held_ && !ages_.empty()) {
        // `ages_` is ordered by `born`, so its first entry is the message whose first slice
        // arrived earliest.
        Table::iterator oldest = ages_.begin()->second;
        dropped_.push_back(Dropped{oldest->first.first, oldest->first.second, oldest->second.cost});
        forget(oldest);
    }
}

std::optional<std::string> Reassembly::add(std::string_view ref, std::string_view tag, int64_t index, int64_t total,
                                           std::string_view chunk, bool binary) {
    Key key{std::string(ref), std::string(tag)};
    auto it = messages_.find(key);
    if (it == messages_.end()) {
        // Only a new message takes `total` from this slice; later slices are checked against the
        // stored total at the index check below.
        if (total <= 0) throw std::out_of_range("slice index out of range");
        if (index < 0 || index >= total) throw std::out_of_range("slice index out of range");
        // For example, ref "r1" and tag "t" start the cost at 256 + 2 + 1 = 259.
        size_t cost = MESSAGE_OVERHEAD_BYTES + key.first.size() + key.second.size();
        it = messages_.emplace(std::move(key), Slots{}).first;
        Slots& fresh = it->second;
        fresh.total = total;
        fresh.cost = cost;
        fresh.born = next_born_++;
        ages_.emplace(fresh.born, it);
        held_ += cost;
    }
    Slots& slots = it->second;
    if (index < 0 || index >= slots.total) throw std::out_of_range("slice index out of range");
    auto [slot, added] = slots.pieces.try_emplace(index);
    // A repeated slice replaces the piece it repeats.
    size_t old_cost = added ? 0 : slot->second.size() + PIECE_OVERHEAD_BYTES;
    slots.bytes -= slot->second.size();
    slot->second.assign(chunk);
    slots.bytes += chunk.size();
    size_t new_cost = chunk.size() + PIECE_OVERHEAD_BYTES;
    // The size_t difference wraps when a piece shrinks, but unsigned wraparound still subtracts
    // correctly: replacing 10 characters with 4 gives 68 - 74, which takes 6 off.
    slots.cost += new_cost - old_cost;
    held_ += new_cost - old_cost;
    (binary ? slots.binary : slots.text) = true;
    // Only the pieces' characters count here; overheads count only against the shared cap.
    if (slots.bytes > max_message_) {
        forget(it);
        throw std::length_error("relay message larger than the largest message allowed");
    }
    if (static_cast<int64_t>(slots.pieces.size()) < slots.total) {
        if (held_ > max_held_) {
            // The oldest others go first; this message goes too only when it alone is over the cap.
            ages_.erase(slots.born);
            enforce_cap();
            if (held_ > max_held_) {
                // The bookkeeping is done by hand because the age entry is already gone.
                dropped_.push_back(Dropped{it->first.first, it->first.second, slots.cost});
                held_ -= slots.cost;
                messages_.erase(it);
                return std::nullopt;
            }
            ages_.emplace(slots.born, it);
        }
        return std::nullopt;
    }
    // Complete: its pieces are released right here, so the cap needs no enforcing.
    if (slots.text && slots.binary) {
        forget(it);
        throw std::invalid_argument("a relay message mixes text and binary slice frames");
    }
    std::string joined;
    joined.reserve(slots.bytes);
    // The map iterates in index order, so the pieces join as slots 0 through total-1.
    for (auto& [i, piece] : slots.pieces) joined.append(piece);
    forget(it);
    return joined;
}

}  // namespace kx::relay
