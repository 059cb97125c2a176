// slices.cpp: slice-frame cutting, number reading and reassembly.
#include "slices.hpp"

#include <stdexcept>

namespace kx::relay {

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
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::optional<std::string> Reassembly::add(std::string ref, std::string tag, int64_t index, int64_t total,
                                           std::string_view chunk, bool binary, size_t max_bytes) {
    auto key = std::make_pair(std::move(ref), std::move(tag));
    auto it = messages_.find(key);
    if (it == messages_.end()) {
        if (total <= 0) throw std::out_of_range("slice index out of range");
        it = messages_.emplace(std::move(key), Slots{}).first;
        it->second.total = total;
    }
    Slots& slots = it->second;
    if (index < 0 || index >= slots.total) throw std::out_of_range("slice index out of range");
    auto [slot, added] = slots.pieces.try_emplace(index);
    slots.bytes -= slot->second.size();  // a repeated slice replaces the piece it repeats
    slot->second.assign(chunk);
    slots.bytes += chunk.size();
    (binary ? slots.binary : slots.text) = true;
    if (slots.bytes > max_bytes) {
        messages_.erase(it);
        throw std::length_error("relay message larger than the largest message allowed");
    }
    if (static_cast<int64_t>(slots.pieces.size()) < slots.total) return std::nullopt;
    if (slots.text && slots.binary) {
        messages_.erase(it);
        throw std::invalid_argument("a relay message mixes text and binary slice frames");
    }
    std::string joined;
    joined.reserve(slots.bytes);
    for (auto& [i, piece] : slots.pieces) joined.append(piece);
    messages_.erase(it);
    return joined;
}

}  // namespace kx::relay
