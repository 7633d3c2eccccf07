// Opening a road-graph file: header checks, restriction block, derived structures.

#include "velmora_routing/graph.hpp"

#include "search_tables.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "vantrel/common/bytes.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/log.hpp"

namespace velmora_routing {
namespace {

constexpr vantrel::common::log::Logger log("velmora_routing::graph");

using vantrel::common::Error;
using vantrel::common::fail;
using vantrel::common::read_le;
using u128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Reads the four letters the same way as the file's tag fields, so both sides compare as plain u32
// values; the fifth byte of the array is only the literal's terminator.
std::uint32_t tag_value(const char (&tag)[5]) { return read_le<std::uint32_t>(tag); }

// Whether `count` bytes starting at `pos` lie within a file of `len` bytes,
// without wrapping for positions near 2^64.
bool fits(std::uint64_t pos, std::uint64_t count, std::uint64_t len) { return pos <= len && len - pos >= count; }

// Brings a 128-bit position back to 64 bits without wrapping. A corrupt size thus shows as 2^64 −
// 1 rather than as a small, plausible number, and fits() then refuses it as a position.
std::uint64_t saturate(u128 value) { return value > kU64Max ? kU64Max : static_cast<std::uint64_t>(value); }

// A share as the log lines show it; 0 of 0 prints as "NaN".
std::string percent(std::uint64_t count, std::uint32_t n) {
  if (n == 0) return "NaN";
  return fmt::format("{:.1f}", static_cast<double>(count) / static_cast<double>(n) * 100.0);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Derived structures.

ReverseCsr ReverseCsr::owned(std::vector<std::uint32_t> offsets, std::vector<InEdge> entries, std::uint32_t n,
                             std::uint32_t m) {
  ReverseCsr r;
  r.kind_ = Kind::Owned;
  r.owned_offsets_ = std::move(offsets);
  r.owned_entries_ = std::move(entries);
  // The byte pointers are taken only after the vectors have moved in, because they point into the
  // vectors' own storage.
  r.offsets_ = reinterpret_cast<const std::byte*>(r.owned_offsets_.data());
  r.entries_ = reinterpret_cast<const std::byte*>(r.owned_entries_.data());
  // Counted from the entries, not taken from m: build_reverse leaves out edges whose target is not
  // a node, so this can be smaller than m.
  r.entry_count_ = static_cast<std::uint32_t>(r.owned_entries_.size());
  r.n_ = n;
  r.m_ = m;
  return r;
}

// Points into the block without copying, so the file mapping has to outlive the result, and
// rcsr_usable must have accepted the block first. Behind the 12 bytes of tag, n and m come n + 1
// u32 offsets, then 8-byte entries. With n = 3 the offsets start at byte 12 of the block and the
// entries at 12 + 4 × 4 = 28.
ReverseCsr ReverseCsr::mapped(const std::byte* file, std::uint64_t block_offset, std::uint32_t n, std::uint32_t m) {
  ReverseCsr r;
  r.kind_ = Kind::Mapped;
  r.mapped_offset_ = block_offset;
  r.offsets_ = file + block_offset + 12;
  r.entries_ = file + block_offset + 16 + 4 * std::uint64_t{n};
  r.entry_count_ = m;
  r.n_ = n;
  r.m_ = m;
  return r;
}

MainComponent MainComponent::owned(std::vector<std::uint8_t> bits) {
  MainComponent c;
  c.kind_ = Kind::Owned;
  c.owned_bits_ = std::move(bits);
  c.bits_ = reinterpret_cast<const std::byte*>(c.owned_bits_.data());
  return c;
}

// Unlike ReverseCsr::mapped, this takes the position of the first bitset byte, already past the
// 12-byte block header.
MainComponent MainComponent::mapped(const std::byte* file, std::uint64_t bitset_offset) {
  MainComponent c;
  c.kind_ = Kind::Mapped;
  c.mapped_offset_ = bitset_offset;
  c.bits_ = file + bitset_offset;
  return c;
}

// ---------------------------------------------------------------------------
// The mapping.

MappedGraph::Mapping& MappedGraph::Mapping::operator=(Mapping&& other) noexcept {
  // Assigning a mapping to itself would otherwise unmap the pages and leave it empty.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    // The source is left with a null pointer, which its destructor takes as nothing to unmap; each
    // mapping is therefore released once.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedGraph::Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

// ---------------------------------------------------------------------------
// Opening.

struct GraphOpener {
  // Borrowed and filled in place. The steps build on each other: map() supplies the bytes,
  // check_header() the counts and section positions, and the later steps read through both.
  MappedGraph& g;
  std::string path;

  const std::byte* data() const { return g.data(); }
  std::uint64_t len() const { return g.mapping_.size(); }
  template <class T>
  T at(std::uint64_t pos) const {
    // Does no bounds check: callers first establish that the bytes exist, through the header size
    // check or fits(). The position may fall on any byte, since edge records are 14 or 18 bytes
    // long.
    return read_le<T>(data() + pos);
  }
  std::uint32_t edge_target(std::uint32_t e) const {
    // The target is the first field of an edge record. The index is widened before multiplying, as
    // 300 million edges of 18 bytes already pass 2^32. The caller keeps e below the edge count.
    return at<std::uint32_t>(g.edges_pos_ + g.edge_record_size_ * std::uint64_t{e});
  }

  vantrel::common::Result<void> map(const std::filesystem::path& file);
  vantrel::common::Result<void> check_header();
  void read_restrictions();
  bool rcsr_usable(std::uint64_t o) const;
  bool mccm_header_ok(std::uint64_t q) const;
  bool mccm_usable(std::uint64_t q) const;
  std::optional<TrefIndex> find_tref(std::uint64_t q) const;
  void build_reverse();
  void compute_main_component();
  void open_derived();
};

vantrel::common::Result<void> GraphOpener::map(const std::filesystem::path& file) {
  // Never waits in open(): a FIFO or device at the path is refused at once.
  auto opened = vantrel::common::open_regular_file(file);
  if (!opened) return fail(std::move(opened.error()).context(fmt::format("Failed to open graph file: {}", path)));
  // From here the descriptor has no owner, so each way out of this function has to close it.
  const int fd = opened->release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err).context("Failed to memory-map graph file"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An empty file is not mapped (mmap refuses length 0): the size check reports it.
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err).context("Failed to memory-map graph file"));
    }
    // The graph takes over the pages here. A mapping stays valid after its descriptor is closed,
    // so the descriptor is not kept.
    g.mapping_ = MappedGraph::Mapping(static_cast<const std::byte*>(p), size);
  }
  ::close(fd);
  return {};
}

vantrel::common::Result<void> GraphOpener::check_header() {
  const std::uint64_t file_len = len();
  // Must come before any read: an empty file has no mapping at all. Once it passes, each fixed
  // header field can be read directly, up to the 8-byte reverse block offset at byte 56.
  if (file_len < 64) return fail(fmt::format("Graph file too small for header ({} bytes)", file_len));
  if (at<std::uint32_t>(0) != tag_value("VLMR")) {
    const auto* b = reinterpret_cast<const unsigned char*>(data());
    return fail(fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
  }
  const auto version = at<std::uint32_t>(4);
  if (version == 0 || version > 6)
    return fail(fmt::format("Unsupported graph format version: {} (expected 1–6)", version));

  g.version_ = version;
  g.n_ = at<std::uint32_t>(8);
  g.m_ = at<std::uint32_t>(12);
  g.cell_size_deg_ = at<float>(16);
  g.grid_min_lat_ = at<float>(20);
  g.grid_min_lon_ = at<float>(24);
  g.grid_rows_ = at<std::uint32_t>(28);
  g.grid_cols_ = at<std::uint32_t>(32);
  g.long_length_count_ = at<std::uint32_t>(36);
  // Version 6 has node and edge records 4 bytes longer than the earlier versions. The section
  // positions below depend on these sizes, so they are set first.
  g.node_record_size_ = version == 6 ? 16 : 12;
  g.edge_record_size_ = version == 6 ? 18 : 14;

  // 128-bit sums: 4 × (rows × cols + 1) alone can exceed 64 bits on a corrupt header.
  const u128 n = g.n_;
  const u128 m = g.m_;
  // The sections follow each other without gaps, each position being the previous one plus that
  // section's size. For version 1 with 2 nodes, 3 edges, a 1×1 grid and no long lengths: OSM ids
  // at 64 + 24 = 88, edges at 104, cell starts at 146, cell nodes at 154, long lengths and the end
  // at 162.
  const u128 osm_ids = 64 + n * g.node_record_size_;
  const u128 edges = osm_ids + 8 * n;
  const u128 cell_starts = edges + m * g.edge_record_size_;
  const u128 cell_nodes = cell_starts + 4 * (u128{g.grid_rows_} * g.grid_cols_ + 1);
  const u128 long_lengths = cell_nodes + 4 * n;
  const u128 base_file_end = long_lengths + 4 * u128{g.long_length_count_};
  // Only a minimum: the file may go on, since the restriction, reverse and component blocks lie
  // behind the base sections.
  if (base_file_end > file_len)
    return fail(fmt::format("Graph file truncated: {} bytes, expected at least {}", file_len, saturate(base_file_end)));

  // The casts lose nothing, because each position is at most base_file_end, which was just found
  // to be within the file length.
  g.osm_ids_pos_ = static_cast<std::uint64_t>(osm_ids);
  g.edges_pos_ = static_cast<std::uint64_t>(edges);
  g.cell_starts_pos_ = static_cast<std::uint64_t>(cell_starts);
  g.cell_nodes_pos_ = static_cast<std::uint64_t>(cell_nodes);
  g.long_lengths_pos_ = static_cast<std::uint64_t>(long_lengths);
  g.base_file_end_ = static_cast<std::uint64_t>(base_file_end);
  return {};
}

// Reads a pair count, the pairs, a triple count and the triples in sequence. Damage here does not
// fail the open: it is logged, and whatever was read completely is kept.
void GraphOpener::read_restrictions() {
  const std::uint64_t file_len = len();
  const auto offset = at<std::uint64_t>(40);
  const auto header_pairs = at<std::uint32_t>(48);
  const auto header_triples = at<std::uint32_t>(52);

  // The payload may not overlap the base sections or start at the end of the file. Otherwise both
  // lists stay empty.
  if (offset < g.base_file_end_ || offset >= file_len) {
    log.warn(
        "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} pairs + {} "
        "triples — turn restrictions were NOT loaded (routing behaves like unrestricted)",
        path, offset, g.base_file_end_, file_len, header_pairs, header_triples);
    return;
  }

  std::uint64_t pos = offset;
  if (fits(pos, 4, file_len)) {
    const auto pair_count = at<std::uint32_t>(pos);
    pos += 4;
    const std::uint64_t pair_bytes = 8 * std::uint64_t{pair_count};
    if (fits(pos, pair_bytes, file_len)) {
      // Reserved only after the bytes are known to exist, so a corrupt count cannot ask for memory
      // out of proportion to the file.
      g.restriction_pairs_.reserve(pair_count);
      // Advancing pos in the loop leaves it just behind the last pair, where the triple count is
      // read next.
      for (std::uint32_t i = 0; i < pair_count; ++i, pos += 8)
        g.restriction_pairs_.emplace_back(at<std::uint32_t>(pos), at<std::uint32_t>(pos + 4));
    } else {
      log.warn("V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)", path, pos,
               pair_bytes);
    }
    // The triple count follows the pairs, or directly the pair count when they did not fit.
    if (fits(pos, 4, file_len)) {
      const auto triple_count = at<std::uint32_t>(pos);
      pos += 4;
      const std::uint64_t triple_bytes = 24 * std::uint64_t{triple_count};
      if (fits(pos, triple_bytes, file_len)) {
        g.restriction_triples_.reserve(triple_count);
        for (std::uint32_t i = 0; i < triple_count; ++i, pos += 24)
          g.restriction_triples_.push_back({at<std::int64_t>(pos), at<std::int64_t>(pos + 8), at<std::int64_t>(pos + 16)});
      } else {
        log.warn("V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)", path, pos,
                 triple_bytes);
      }
    }
  }

  // The payload's own counts steer the loading; the header's are only compared afterwards. A
  // difference is logged but discards nothing.
  if (g.restriction_pairs_.size() != header_pairs || g.restriction_triples_.size() != header_triples) {
    log.warn(
        "V3 graph {}: restriction payload/header mismatch — loaded {} pairs + {} triples vs header {} + {} (file may "
        "be corrupt or from an incompatible writer)",
        path, g.restriction_pairs_.size(), g.restriction_triples_.size(), header_pairs, header_triples);
  }
}

// Accepts the block only if its tag, n and m match this graph and it lies wholly in the file. The
// first 12 bytes are checked before they are read, the full size once n and m are known to agree.
bool GraphOpener::rcsr_usable(std::uint64_t o) const {
  const std::uint64_t file_len = len();
  if (!fits(o, 12, file_len)) return false;
  if (at<std::uint32_t>(o) != tag_value("RCSR")) return false;
  if (at<std::uint32_t>(o + 4) != g.n_ || at<std::uint32_t>(o + 8) != g.m_) return false;
  const std::uint64_t size = 16 + 4 * std::uint64_t{g.n_} + 8 * std::uint64_t{g.m_};
  if (!fits(o, size, file_len)) return false;
  // The last of the n + 1 offsets is the total number of entries, so it has to equal m.
  return at<std::uint32_t>(o + 12 + 4 * std::uint64_t{g.n_}) == g.m_;
}

// Checks the 12 header bytes only, not that the bitset behind them is present: mccm_usable adds
// that test, while find_tref needs just the length to step over the bitset.
bool GraphOpener::mccm_header_ok(std::uint64_t q) const {
  if (!fits(q, 12, len())) return false;
  if (at<std::uint32_t>(q) != tag_value("MCCM")) return false;
  if (at<std::uint32_t>(q + 4) != g.n_) return false;
  // One bit per node, rounded up to whole bytes: 10 nodes need (10 + 7) / 8 = 2. The sum is formed
  // in 64 bits so that an n near 2^32 cannot wrap.
  return at<std::uint32_t>(q + 8) == (std::uint64_t{g.n_} + 7) / 8;
}

bool GraphOpener::mccm_usable(std::uint64_t q) const {
  return mccm_header_ok(q) && fits(q + 12, (std::uint64_t{g.n_} + 7) / 8, len());
}

// Finds the block directly behind the component bitset. Its tag and count are followed by count +
// 1 u32 values and then the data. Each length is checked before the next field is read, and any
// mismatch gives none without a log line.
std::optional<TrefIndex> GraphOpener::find_tref(std::uint64_t q) const {
  const std::uint64_t file_len = len();
  if (!mccm_header_ok(q)) return std::nullopt;
  const std::uint64_t t = q + 12 + (std::uint64_t{g.n_} + 7) / 8;  // q + 12 fits, B < 2^29
  if (!fits(t, 8, file_len)) return std::nullopt;
  if (at<std::uint32_t>(t) != tag_value("TREF")) return std::nullopt;
  const auto count = at<std::uint32_t>(t + 4);
  // With t = 1000 and count = 3 the four u32 values fill bytes 1008 to 1023, so d = 1024; the last
  // value, at d − 4 = 1020, is the length of the data.
  const std::uint64_t d = t + 12 + 4 * std::uint64_t{count};
  if (!fits(t, d - t, file_len)) return std::nullopt;
  const auto data_len = at<std::uint32_t>(d - 4);
  if (!fits(d, data_len, file_len)) return std::nullopt;
  return TrefIndex{t + 8, d, count};
}

// A counting sort of the edges by target: count per target, sum the counts into start offsets,
// then place each edge. The in-edges of a node end up in the order the forward scan meets them.
void GraphOpener::build_reverse() {
  const std::uint32_t n = g.n_;
  const std::uint32_t m = g.m_;
  log.info("Building reverse adjacency ({} edges)...", m);
  const auto start = std::chrono::steady_clock::now();

  // Edge ranges of a damaged file may overlap; counting at most m entries keeps
  // the u32 offsets exact and the entry array bounded. Edges whose target is not
  // a node are left out.
  std::vector<std::uint32_t> offsets(std::size_t{n} + 1, 0);
  std::uint32_t accepted = 0;
  for (std::uint32_t s = 0; s < n && accepted < m; ++s) {
    const EdgeRange r = g.out_edge_range(s);
    for (std::uint32_t e = r.first; e < r.end && accepted < m; ++e) {
      const std::uint32_t t = edge_target(e);
      if (t >= n) continue;
      // Counted one slot ahead, so that the running sum below turns slot v into the start of v's
      // entries. Targets 1, 0, 1 with n = 2 count to [0, 1, 2] and sum to [0, 1, 3]: node 0 has
      // entry 0, node 1 has entries 1 and 2.
      ++offsets[std::size_t{t} + 1];
      ++accepted;
    }
  }
  for (std::uint32_t v = 0; v < n; ++v) offsets[std::size_t{v} + 1] += offsets[v];

  std::vector<InEdge> entries(accepted);
  // The next free slot of each node. It is a copy, because the offsets themselves must stay as the
  // starts.
  std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
  std::uint32_t filled = 0;
  // This pass has to visit and skip the same edges as the counting pass and stop at the same one;
  // otherwise entries would land in another node's slots.
  for (std::uint32_t s = 0; s < n && filled < accepted; ++s) {
    const EdgeRange r = g.out_edge_range(s);
    for (std::uint32_t e = r.first; e < r.end && filled < accepted; ++e) {
      const std::uint32_t t = edge_target(e);
      if (t >= n) continue;
      entries[cursor[t]++] = InEdge{s, e};
      ++filled;
    }
  }
  g.reverse_ = ReverseCsr::owned(std::move(offsets), std::move(entries), n, m);
  log.info("Reverse adjacency built in {:.1f}ms", elapsed_ms(start));
}

// Marks the nodes that a chosen root can reach and those that can reach it; the nodes in both sets
// are the root's strongly connected component. No other component is examined. The backward pass
// reads reverse_, so that must be set before the call.
void GraphOpener::compute_main_component() {
  const std::uint32_t n = g.n_;
  log.info("Computing main strongly connected component...");
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::uint8_t> bits((std::size_t{n} + 7) / 8, 0);
  std::uint64_t members = 0;
  std::size_t forward_reach = 0;
  std::size_t backward_reach = 0;
  if (n > 0) {
    // The node of largest out-degree; the highest index wins a tie.
    std::uint32_t root = 0;
    std::uint32_t best = 0;
    for (std::uint32_t v = 0; v < n; ++v) {
      const std::uint32_t degree = g.out_edge_range(v).size();
      // Without any edges each degree equals best, so the last node becomes the root.
      if (degree >= best) {
        best = degree;
        root = v;
      }
    }

    constexpr std::uint8_t kForward = 1;
    constexpr std::uint8_t kBackward = 2;
    std::vector<std::uint8_t> marks(n, 0);
    std::vector<std::uint32_t> queue;
    // Enough for either pass: a node is marked when queued and so enters once. Entries are never
    // removed, which makes the final queue size the number of nodes reached, the root included.
    queue.reserve(n);

    queue.push_back(root);
    marks[root] |= kForward;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const EdgeRange r = g.out_edge_range(queue[head]);
      for (std::uint32_t e = r.first; e < r.end; ++e) {
        const std::uint32_t t = edge_target(e);
        // Targets come straight from the file, so the range test has to precede the access to
        // marks.
        if (t < n && (marks[t] & kForward) == 0) {
          marks[t] |= kForward;
          queue.push_back(t);
        }
      }
    }
    forward_reach = queue.size();

    queue.clear();
    queue.push_back(root);
    marks[root] |= kBackward;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      for (const InEdge in : g.reverse_.in_edges(queue[head])) {
        if ((marks[in.source] & kBackward) == 0) {
          marks[in.source] |= kBackward;
          queue.push_back(in.source);
        }
      }
    }
    backward_reach = queue.size();

    for (std::uint32_t v = 0; v < n; ++v) {
      // With edges 0→1, 1→0 and 1→2 the root is node 1. Forward reaches 0, 1 and 2, backward only
      // 0 and 1, so node 2 is left out and the first byte becomes 3.
      if (marks[v] == (kForward | kBackward)) {
        // Node 10 is bit 2 of byte 1.
        bits[v >> 3] |= static_cast<std::uint8_t>(1u << (v & 7u));
        ++members;
      }
    }
  }
  // n = 0: no start node; the component is empty and nothing is routable.
  g.main_component_ = MainComponent::owned(std::move(bits));
  log.info("Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms", members, percent(members, n),
           forward_reach, backward_reach, elapsed_ms(start));
}

// Uses the embedded blocks where they are valid and computes the structures otherwise. The reverse
// adjacency comes first, since compute_main_component walks it.
void GraphOpener::open_derived() {
  const std::uint32_t n = g.n_;
  const std::uint32_t m = g.m_;
  // Offset 0 stands for no embedded block, which is also how versions before 4 are treated.
  const std::uint64_t rcsr_offset = g.version_ >= 4 ? at<std::uint64_t>(56) : 0;

  if (rcsr_offset != 0) {
    if (rcsr_usable(rcsr_offset)) {
      g.reverse_ = ReverseCsr::mapped(data(), rcsr_offset, n, m);
      log.info("Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", rcsr_offset, m);
    } else {
      log.warn("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", rcsr_offset);
      build_reverse();
    }
  } else {
    build_reverse();
  }

  // The MCCM block sits behind the RCSR block, wherever the RCSR header says, even
  // when that block was unusable. A position past 2^64 is unusable (shown saturated).
  const std::uint64_t mccm_pos = saturate(u128{rcsr_offset} + 16 + 4 * u128{n} + 8 * u128{m});
  if (g.version_ >= 5 && rcsr_offset != 0) {
    if (mccm_usable(mccm_pos)) {
      const std::uint64_t bitset = mccm_pos + 12;
      g.main_component_ = MainComponent::mapped(data(), bitset);
      // The member count serves only the log line: with INFO off, opening stays
      // independent of the graph's size.
      if (log.enabled(vantrel::common::log::Level::Info)) {
        const std::byte* bytes = data() + bitset;
        std::uint64_t members = 0;
        // Whole bytes only; with n = 10 that is byte 0, and the mask 0b11 below keeps the two
        // remaining nodes of byte 1.
        for (std::uint32_t i = 0; i < n / 8; ++i) members += std::popcount(std::to_integer<unsigned>(bytes[i]));
        if (n % 8 != 0) {
          // Padding bits of the last byte are not nodes.
          const unsigned mask = (1u << (n % 8)) - 1u;
          members += std::popcount(std::to_integer<unsigned>(bytes[n / 8]) & mask);
        }
        log.info("Main SCC: mmap-backed bitset at offset {} — {} nodes ({}%)", bitset, members, percent(members, n));
      }
    } else {
      log.warn("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path, mccm_pos);
      compute_main_component();
    }
  } else {
    compute_main_component();
  }

  // Independent of which way the component was obtained: a valid MCCM header is enough to locate
  // this block. If it is not found, tref_ is simply empty.
  if (g.version_ == 6 && rcsr_offset != 0) g.tref_ = find_tref(mccm_pos);
}

// Only mapping and the header check can fail the open through a returned error; a damaged optional
// block leads to a warning and a fallback instead.
vantrel::common::Result<MappedGraph> MappedGraph::open(const std::filesystem::path& path) {
  MappedGraph graph;
  GraphOpener opener{graph, path.string()};
  if (auto mapped = opener.map(path); !mapped) return fail(std::move(mapped.error()));
  if (auto header = opener.check_header(); !header) return fail(std::move(header.error()));

  if (graph.version_ >= 3) {
    opener.read_restrictions();
    // Puts both lists in ascending order whatever order the payload had; duplicates stay.
    std::sort(graph.restriction_pairs_.begin(), graph.restriction_pairs_.end());
    std::sort(graph.restriction_triples_.begin(), graph.restriction_triples_.end());
  }
  log.info("Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {:.1f} MB", graph.n_,
           graph.m_, graph.grid_rows_, graph.grid_cols_, graph.restriction_pairs_.size(),
           graph.restriction_triples_.size(), static_cast<double>(graph.file_length()) / 1048576.0);

  opener.open_derived();
  // Has to follow open_derived, because the entry count of the reverse adjacency is known only
  // then and may be below m. The last argument is true only for a graph that has triples but no
  // pairs.
  graph.search_tables_ = std::make_shared<search_detail::SearchTables>(
      graph.n_, graph.m_, graph.reverse_.entry_count(),
      graph.restriction_pairs_.empty() && !graph.restriction_triples_.empty());
  return graph;
}

// ---------------------------------------------------------------------------
// Accessors.

CellNodes MappedGraph::cell_nodes(std::uint64_t cell) const {
  if (cell >= cell_count()) return {};
  // The next start is the end of this cell; the file stores rows × cols + 1 starts, so the last
  // cell has one too.
  const std::byte* starts = data() + cell_starts_pos_ + 4 * cell;
  std::uint32_t begin = graph_detail::load<std::uint32_t>(starts);
  std::uint32_t end = graph_detail::load<std::uint32_t>(starts + 4);
  // Starts from a damaged file are clamped to the n stored cell nodes. With n = 100, a range of 90
  // to 250 becomes 90 to 100, and 40 to 30 becomes empty.
  if (begin > n_) begin = n_;
  if (end > n_) end = n_;
  if (end < begin) end = begin;
  return {graph_detail::CellNodeIterator(data() + cell_nodes_pos_, begin, end, {n_})};
}

std::optional<std::uint32_t> MappedGraph::incoming_edge_idx_from_source_osm(std::uint32_t v,
                                                                            std::int64_t osm_id) const {
  // Scans the in-edges in stored order, so of several parallel edges from the same source the
  // first one is returned.
  for (const InEdge in : in_edges(v))
    if (node_osm_id(in.source) == osm_id) return in.edge;
  return std::nullopt;
}

}  // namespace velmora_routing
