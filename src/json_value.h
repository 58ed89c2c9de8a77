#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buffer.h"

namespace quorvane {

/// Most arrays and objects open at once in a record: a payload that opens
/// one more is rejected, so a record is never deeper.
inline constexpr int MAX_OPEN_CONTAINERS = 127;

/// The kinds of an event record's values. Numbers keep the kind they were
/// parsed with, because the wire shows it (100 versus 100.0).
enum class Kind : std::uint8_t { null, boolean, uint, negint, dbl, string, array, object };

/// One value of a Document, and the key it has when it is an object member.
///
/// Sixteen bytes, so that a large payload's record stays small: texts are
/// slices of the document's text store, and a container's children are a
/// contiguous run of nodes.
///
/// A scalar whose text in the payload is already the line's form is marked
/// verbatim, with the length of that text: for a member, from its key's
/// opening quotation mark to the value's end ("key":value, nothing between),
/// for an array element the value's own text, which the node locates where a
/// member keeps its key. The line copies such a text instead of writing the
/// value anew; the value itself is held as for any other node.
class Node {
 public:
  /// Longest key a node holds; the parser refuses a text with a longer one.
  static constexpr std::uint32_t MAX_KEY_BYTES = (std::uint32_t{1} << 22) - 1;
  /// Longest text marked verbatim; a longer one is written anew.
  static constexpr std::uint32_t MAX_VERBATIM_BYTES = 127;

  Node() : Node(Kind::null, 0) {}
  static Node null() { return Node(Kind::null, 0); }
  static Node boolean(bool value) { return Node(Kind::boolean, value ? 1 : 0); }
  static Node uint(std::uint64_t value) { return Node(Kind::uint, value); }
  /// `value` must be negative.
  static Node negint(std::int64_t value) { return Node(Kind::negint, std::bit_cast<std::uint64_t>(value)); }
  /// `value` must be finite.
  static Node dbl(double value) { return Node(Kind::dbl, std::bit_cast<std::uint64_t>(value)); }
  static Node string(std::uint32_t offset, std::uint32_t length) { return Node(Kind::string, pair(offset, length)); }
  static Node container(Kind kind, std::uint32_t first, std::uint32_t count) { return Node(kind, pair(first, count)); }

  Kind kind() const { return static_cast<Kind>(bits_ & KIND_MASK); }
  bool as_bool() const { return payload_ != 0; }
  std::uint64_t as_uint() const { return payload_; }
  std::int64_t as_negint() const { return std::bit_cast<std::int64_t>(payload_); }
  double as_double() const { return std::bit_cast<double>(payload_); }
  /// Text offset of a string, or index of the first child of a container.
  std::uint32_t low() const { return static_cast<std::uint32_t>(payload_); }
  /// Text length of a string, or number of children of a container.
  std::uint32_t high() const { return static_cast<std::uint32_t>(payload_ >> 32); }

  std::uint32_t key_offset() const { return key_offset_; }
  std::uint32_t key_length() const { return bits_ >> KEY_LENGTH_SHIFT; }
  /// Length of the verbatim text, or 0 when the value is to be written anew.
  std::uint32_t verbatim_length() const { return (bits_ >> VERBATIM_SHIFT) & MAX_VERBATIM_BYTES; }

  /// `length` is at most MAX_KEY_BYTES; the node is no longer verbatim.
  void set_key(std::uint32_t offset, std::uint32_t length) { place(offset, length, 0); }
  /// Sets the key (or, for an array element, its own text's offset with
  /// length 0) and the verbatim length, at most MAX_VERBATIM_BYTES.
  void place(std::uint32_t offset, std::uint32_t key_length, std::uint32_t verbatim_length) {
    key_offset_ = offset;
    bits_ = (key_length << KEY_LENGTH_SHIFT) | (verbatim_length << VERBATIM_SHIFT) | (bits_ & KIND_MASK);
  }

 private:
  static constexpr std::uint32_t KIND_MASK = 0x7;
  static constexpr int VERBATIM_SHIFT = 3;
  static constexpr int KEY_LENGTH_SHIFT = 10;
  static_assert(static_cast<std::uint32_t>(Kind::object) <= KIND_MASK);
  static_assert((MAX_VERBATIM_BYTES << VERBATIM_SHIFT) >> KEY_LENGTH_SHIFT == 0);
  static_assert(MAX_KEY_BYTES == ~std::uint32_t{0} >> KEY_LENGTH_SHIFT);

  Node(Kind kind, std::uint64_t payload) : bits_(static_cast<std::uint32_t>(kind)), payload_(payload) {}
  static std::uint64_t pair(std::uint32_t low, std::uint32_t high) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  }

  std::uint32_t key_offset_ = 0;
  std::uint32_t bits_;  // key length, verbatim length and kind
  std::uint64_t payload_;
};
static_assert(sizeof(Node) == 16);

/// A contiguous run of nodes that only grows at its end, for the parser's
/// stack and a record's node store.
///
/// It starts at a share of the most nodes the text can hold and grows when
/// a text holds more: a large run's block is a mapping, which grows by a
/// remap (the pages move, nothing is copied), and its pages are made present
/// a step at a time just ahead of the end, which costs far less than
/// faulting each one in as the nodes arrive. Reserving the most at once
/// would cost nothing but address space, and under an address-space limit
/// (ulimit -v) that is what runs out: two runs for the most values a
/// megabyte holds take 16 MiB. A small run comes from the heap and grows by
/// copies: a small event's blocks then sit on a few pages, each of which
/// costs a fault when first touched.
class NodeRun {
 public:
  NodeRun() = default;
  /// Room for up to `most` nodes.
  explicit NodeRun(std::size_t most) {
    const std::size_t small = most / SMALL_RUN_SHARE + 8;
    const bool mapped = small * sizeof(Node) >= ByteBuffer::MAPPED_BYTES;
    buffer_.reserve((mapped ? most / LARGE_RUN_SHARE : small) * sizeof(Node));
  }

  Node* data() { return reinterpret_cast<Node*>(buffer_.data()); }
  const Node* data() const { return reinterpret_cast<const Node*>(buffer_.data()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Node& operator[](std::size_t i) const { return data()[i]; }

  void push_back(Node node) {
    if (size_ == ready_) [[unlikely]] make_ready(size_ + 1);
    data()[size_++] = node;
  }
  /// Room for `count` more nodes at the end, which the caller fills.
  Node* extend(std::size_t count) {
    if (ready_ - size_ < count) make_ready(size_ + count);
    Node* const at = data() + size_;
    size_ += count;
    return at;
  }
  /// Drops nodes from the end; `size` is at most size().
  void shrink_to(std::size_t size) { size_ = size; }

 private:
  /// Bytes made present at once: large enough to cost few calls, small
  /// enough that little beyond the last node is touched.
  static constexpr std::size_t POPULATE_STEP_BYTES = 64 * 1024;
  /// The share of its most nodes that a run starts with: hook events hold
  /// a value per twenty bytes or so, where the most allows one per two.
  static constexpr std::size_t SMALL_RUN_SHARE = 4;
  /// A large payload's share: one node per sixteen bytes of text, room
  /// enough for most without a remap, and a megabyte of text takes 1 MiB.
  static constexpr std::size_t LARGE_RUN_SHARE = 8;
  [[gnu::noinline]] void make_ready(std::size_t count);

  ByteBuffer buffer_;
  std::size_t size_ = 0;
  std::size_t ready_ = 0;  // nodes that fit before growing or populating again
};

/// An event record: one JSON value with everything it holds.
///
/// Every text in the store is followed by at least TEXT_SLACK_BYTES readable
/// bytes, so that readers may load whole blocks near a text's end.
/// Keys are held decoded, as their order is that of their characters'
/// bytes. String values are held in the line's form: the same characters,
/// with the line's escapes (and only those) already written, so that the
/// line copies them whole. Both forms are never longer than the payload's
/// text of them, so the parser writes either over the text it reads.
/// Object members are held in ascending byte order of their keys, each key
/// once. The top-level container's children are kept apart from the rest so
/// that stamping can insert and remove members without moving the record.
class Document {
 public:
  static constexpr std::size_t TEXT_SLACK_BYTES = 32;
  /// Members stamping adds to a record's top level. The parser leaves room
  /// for them, so that a large top level is not copied to a larger block
  /// for the first of them.
  static constexpr std::size_t STAMP_MEMBERS = 2;

  /// A record that is an empty object.
  static Document object();

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& root() const { return root_; }
  /// About as many bytes as the record's line takes: its text store holds
  /// the payload it was parsed from.
  std::size_t size_hint() const { return text_.size() + 64; }
  bool is_object() const { return root_.kind() == Kind::object; }

  /// The children of `container`, which must be the root or a node of this document.
  std::span<const Node> children(const Node& container) const {
    if (&container == &root_) return top_;
    return {nodes_.data() + container.low(), container.high()};
  }
  std::string_view key(const Node& member) const { return text(member.key_offset(), member.key_length()); }
  /// A string value's text in the line's form: escaped as the line writes
  /// it, without the quotation marks (see the class comment).
  std::string_view escaped_string(const Node& node) const { return text(node.low(), node.high()); }
  /// The verbatim text of `node`, a member's when `member` is true, else an
  /// array element's. Like every text of the store, TEXT_SLACK_BYTES
  /// readable bytes follow it.
  std::string_view verbatim(const Node& node, bool member) const {
    return text(node.key_offset() - (member ? 1 : 0), node.verbatim_length());
  }

  // Changes to the top-level object; the record must be an object, and
  // keys are at most Node::MAX_KEY_BYTES long (stamping's are a few bytes).

  /// Sets member `key` to the string `value` (its characters, which are
  /// stored in the line's form), replacing any member of that key.
  /// Neither may point into this document's own texts: storing can move them.
  void set_string(std::string_view key, std::string_view value);
  /// Sets member `key` to the unsigned integer `value`, replacing any member of that key.
  void set_uint(std::string_view key, std::uint64_t value);
  /// Removes member `key` if there is one.
  void remove(std::string_view key);
  /// The top-level member `key`, or nullptr.
  const Node* find(std::string_view key) const;

  // Changes the listener's redaction makes; the shim calls none of them.

  /// Sets the string node `node` (the root's member or a nested node of
  /// this document) to `value`'s characters, stored in the line's form; the
  /// node keeps its key and is written anew. `value` may not point into
  /// this document's texts.
  void replace_string(const Node& node, std::string_view value);
  /// Sets member `key` to an array of the strings `values`, replacing any
  /// member of that key. Nodes of this document held before may move.
  void set_string_array(std::string_view key, std::span<const std::string> values);
  /// Sets member `key` to an object of one member, `inner_key` with the
  /// unsigned integer `value`, replacing any member of that key. Nodes of
  /// this document held before may move.
  void set_uint_object(std::string_view key, std::string_view inner_key, std::uint64_t value);

  /// The text store's unused whole pages, as an empty buffer for the line
  /// (see encode_line): a large payload's store has room for its line in
  /// the same mapping, on pages already present. The store keeps every
  /// text and its slack; a change after this that stores text may move it.
  ByteBuffer spare_text_pages() { return text_.take_spare_pages(text_.size() + TEXT_SLACK_BYTES); }

 private:
  friend class Parser;
  Document(Node root, ByteBuffer text, NodeRun nodes, std::vector<Node> top)
      : text_(std::move(text)), nodes_(std::move(nodes)), top_(std::move(top)), root_(root) {}

  std::string_view text(std::uint32_t offset, std::uint32_t length) const { return {text_.data() + offset, length}; }
  /// Where `key` is among the top-level members, or would be inserted.
  std::size_t position_of(std::string_view key) const;
  std::uint32_t store_text(std::string_view bytes);
  /// Stores `bytes` in the line's form; returns where that text starts.
  std::uint32_t store_escaped_text(std::string_view bytes);
  void set_member(std::string_view key, Node value);

  ByteBuffer text_;          // every key and string, as slices
  NodeRun nodes_;            // children of nested containers, a run per container
  std::vector<Node> top_;    // children of the top-level container
  Node root_;
};

/// JSON's escapes of one character after the reverse solidus, and the byte
/// each stands for: what the intake decodes, and (but for the solidus, which
/// the line writes as it is) what the line writes those bytes as.
struct ShortEscape {
  char letter;
  char byte;
};
inline constexpr ShortEscape SHORT_ESCAPES[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                {'f', '\f'}, {'n', '\n'},   {'r', '\r'}, {'t', '\t'}};

/// 10^0 to 10^19: every power of ten an unsigned 64-bit value holds, by
/// which the intake combines digits and the line counts them.
inline constexpr std::uint64_t POWERS_OF_TEN_U64[20] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000,
    100000000000, 1000000000000, 10000000000000, 100000000000000, 1000000000000000,
    10000000000000000, 100000000000000000, 1000000000000000000, 10000000000000000000u};

/// The one definition of key order, as the wire has it: keys compared as
/// unsigned bytes, the first differing byte decides, and a key that is a
/// prefix of another comes first. Negative, zero or positive, like memcmp.
inline int compare_keys(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : __builtin_memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

/// A key's first eight bytes as a number, big-endian and zero-filled past a
/// shorter key, so that a smaller prefix means an earlier key under
/// compare_keys; equal prefixes decide nothing. Reads eight bytes at
/// key.data(), so the key must lie in a text with slack behind it (as every
/// text of a Document and of the parser's buffer does).
inline std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t word;
  __builtin_memcpy(&word, key.data(), 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  // The mask without a branch (key lengths vary from one member to the
  // next): the bytes past a shorter key are dropped by a shift taken
  // modulo the word's width, which a key of eight bytes or more then
  // overrides.
  const std::uint64_t length = key.size();
  const std::uint64_t whole = 0 - ((7 - length) >> 63);  // all ones from eight bytes on (lengths stay far below 2^63)
  const std::uint64_t kept = ~(~std::uint64_t{0} >> ((8 * length) & 63)) | whole;
  return word & kept;
}

/// compare_keys with a shortcut through prefixes already at hand.
inline int compare_keys(std::uint64_t prefix_a, std::string_view a, std::uint64_t prefix_b, std::string_view b) {
  if (prefix_a != prefix_b) return prefix_a < prefix_b ? -1 : 1;
  return compare_keys(a, b);
}

inline bool key_less(std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; }

}  // namespace quorvane
