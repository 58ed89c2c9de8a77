#include "json_value.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>

#include <unistd.h>

#include "json_escape.h"

namespace quorvane {

void NodeRun::make_ready(std::size_t count) {
  const std::size_t capacity = buffer_.capacity() / sizeof(Node);
  if (count > capacity) {
    buffer_.set_size(size_ * sizeof(Node));  // what a move must keep
    // A heap block doubles, each copy costing its bytes; a mapping's remap
    // copies nothing, so it grows in smaller steps, which leave less
    // address space reserved past the last node.
    const bool mapped = capacity * sizeof(Node) >= ByteBuffer::MAPPED_BYTES;
    const std::size_t grown = mapped ? capacity + capacity / 2 : std::max<std::size_t>(2 * capacity, 16);
    buffer_.reserve(std::max(count, grown) * sizeof(Node));
  }
  // The first step's pages fault in one by one: for the few a small
  // record touches that costs less than a call, and a stack that stays
  // shallow touches nothing beyond its deepest point.
  const std::size_t from = ready_ * sizeof(Node);
  const std::size_t step = std::max(count * sizeof(Node) - from, POPULATE_STEP_BYTES);
  if (from > 0) buffer_.populate(from, step);
  ready_ = std::min((from + step) / sizeof(Node), buffer_.capacity() / sizeof(Node));
}

Document Document::object() { return Document(Node::container(Kind::object, 0, 0), {}, {}, {}); }


std::size_t Document::position_of(std::string_view key) const {
  const auto at = std::lower_bound(top_.begin(), top_.end(), key,
                                   [this](const Node& member, std::string_view k) { return key_less(this->key(member), k); });
  return static_cast<std::size_t>(at - top_.begin());
}

std::uint32_t Document::store_text(std::string_view bytes) {
  // Offsets are 32 bits wide; only a command line or environment of gigabytes
  // could pass that, and that is memory exhaustion by another name.
  if (text_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) _exit(0);
  const auto offset = static_cast<std::uint32_t>(text_.size());
  text_.reserve_extra(bytes.size() + TEXT_SLACK_BYTES);
  text_.append(bytes);
  return offset;
}

std::uint32_t Document::store_escaped_text(std::string_view bytes) {
  const auto offset = static_cast<std::uint32_t>(text_.size());
  // A piece at a time, each with room for its worst case (every byte a
  // six-byte escape): a long text's worst case at once would reserve
  // several times what it takes.
  constexpr std::size_t PIECE_BYTES = 512;
  static_assert(PIECE_BYTES % STRING_BLOCK_BYTES == 0);
  do {
    const std::string_view piece = bytes.substr(0, PIECE_BYTES);
    const std::size_t most = piece.size() * MAX_ESCAPE_BYTES + BLOCK_SLACK_BYTES;
    if (text_.size() + most > std::numeric_limits<std::uint32_t>::max()) _exit(0);
    text_.reserve_extra(most + TEXT_SLACK_BYTES);
    char* const end = put_string_bytes_unpadded(text_.data() + text_.size(), piece);
    text_.set_size(static_cast<std::size_t>(end - text_.data()));
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return offset;
}

void Document::set_member(std::string_view key, Node value) {
  auto at = top_.begin() + static_cast<std::ptrdiff_t>(position_of(key));
  if (at != top_.end() && this->key(*at) == key) {
    value.set_key(at->key_offset(), at->key_length());
    *at = value;
  } else {
    value.set_key(store_text(key), static_cast<std::uint32_t>(key.size()));
    at = top_.insert(at, value);
  }
  root_ = Node::container(Kind::object, 0, static_cast<std::uint32_t>(top_.size()));
}

void Document::set_string(std::string_view key, std::string_view value) {
  const std::uint32_t offset = store_escaped_text(value);
  set_member(key, Node::string(offset, static_cast<std::uint32_t>(text_.size() - offset)));
}

void Document::set_uint(std::string_view key, std::uint64_t value) { set_member(key, Node::uint(value)); }

void Document::remove(std::string_view key) {
  auto at = top_.begin() + static_cast<std::ptrdiff_t>(position_of(key));
  if (at == top_.end() || this->key(*at) != key) return;
  top_.erase(at);
  root_ = Node::container(Kind::object, 0, static_cast<std::uint32_t>(top_.size()));
}

const Node* Document::find(std::string_view key) const {
  const std::size_t at = position_of(key);
  return at < top_.size() && this->key(top_[at]) == key ? &top_[at] : nullptr;
}

void Document::replace_string(const Node& node, std::string_view value) {
  const std::uint32_t offset = store_escaped_text(value);
  Node changed = Node::string(offset, static_cast<std::uint32_t>(text_.size() - offset));
  changed.set_key(node.key_offset(), node.key_length());
  // The node is the document's own: one of the top level's or of the run.
  const std::less<const Node*> before;
  const Node* const top = top_.data();
  const bool in_top = !before(&node, top) && before(&node, top + top_.size());
  Node* const target = in_top ? top_.data() + (&node - top) : nodes_.data() + (&node - nodes_.data());
  *target = changed;
}

void Document::set_string_array(std::string_view key, std::span<const std::string> values) {
  std::vector<Node> elements;
  elements.reserve(values.size());
  for (const std::string& value : values) {
    const std::uint32_t offset = store_escaped_text(value);
    elements.push_back(Node::string(offset, static_cast<std::uint32_t>(text_.size() - offset)));
  }
  const auto first = static_cast<std::uint32_t>(nodes_.size());
  Node* const at = nodes_.extend(elements.size());
  std::copy(elements.begin(), elements.end(), at);
  set_member(key, Node::container(Kind::array, first, static_cast<std::uint32_t>(elements.size())));
}

void Document::set_uint_object(std::string_view key, std::string_view inner_key, std::uint64_t value) {
  Node inner = Node::uint(value);
  inner.set_key(store_text(inner_key), static_cast<std::uint32_t>(inner_key.size()));
  const auto first = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(inner);
  set_member(key, Node::container(Kind::object, first, 1));
}

}  // namespace quorvane
