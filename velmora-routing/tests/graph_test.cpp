// Opening road-graph files: rejections, warnings, decoding, derived structures.

#include "velmora_routing/graph.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/graph_writer.hpp"
#include "fixtures/road_lattice.hpp"
#include "graph_test_support.hpp"
#include "vantrel/common/log.hpp"

namespace {

using namespace vantrel::fixtures;
using graph_test::small_model;
using graph_test::write_file;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using velmora_routing::GraphEdge;
using velmora_routing::InEdge;
using velmora_routing::MappedGraph;
using Level = vantrel::common::log::Level;

// Every INFO-or-louder message logged while opening, in order.
struct Opened {
  vantrel::common::Result<MappedGraph> graph;
  // Holds Info, Warn and anything above, so tests can check the order of warnings relative to
  // ordinary lines.
  std::vector<std::string> lines;
  // The Warn messages once more, on their own, for tests that don't care about the informational
  // lines around them.
  std::vector<std::string> warnings;
};

// Opens the graph while a capture is active and copies the messages out, so the result stays
// usable after the capture ends. The capture starts at trace level, which lets the target check
// cover quieter events that are not kept in either list.
Opened open_logged(const std::filesystem::path& path) {
  vantrel::common::log::ScopedCapture capture("trace");
  Opened out{MappedGraph::open(path), {}, {}};
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.target, "velmora_routing::graph");
    if (e.level >= Level::Info) out.lines.push_back(e.message);
    if (e.level == Level::Warn) out.warnings.push_back(e.message);
  }
  return out;
}

// Copies the nodes that cell_nodes() yields into a vector for the matchers. Entries that the range
// skips while iterating are therefore absent here too.
std::vector<std::uint32_t> cell(const MappedGraph& g, std::uint64_t c) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v : g.cell_nodes(c)) out.push_back(v);
  return out;
}

// Keeps the order in which in_edges() yields the entries, because several tests check that order
// as well as the contents.
std::vector<InEdge> incoming(const MappedGraph& g, std::uint32_t v) {
  std::vector<InEdge> out;
  for (InEdge e : g.in_edges(v)) out.push_back(e);
  return out;
}

// The smallest file the fixtures produce: no nodes, no edges and a 1x1 grid. In version 1 that is
// a 64-byte header plus two 4-byte cell starts, 72 bytes in all, which the rejection cases then
// cut or overwrite.
std::vector<std::uint8_t> empty_graph_bytes(std::uint32_t version) {
  GraphModel model;
  model.version = version;
  return write_graph(model).bytes;
}

// ---------------------------------------------------------------------------
// Rejections.

struct RejectCase {
  std::string name;
  // A function and not a ready vector, so the bytes are built inside the loop under the case's
  // trace and a failed check in the builder is reported with the case name.
  std::function<std::vector<std::uint8_t>()> bytes;
  std::string message;
};

TEST(GraphOpen, RejectsBadFilesWithTheirMessage) {
  const std::vector<RejectCase> cases = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }, "Graph file too small for header (0 bytes)"},
      {"63 bytes",
       [] {
         auto b = empty_graph_bytes(1);
         // One byte less than the 64-byte header, the largest size that must fail before any
         // header field is read.
         b.resize(63);
         return b;
       },
       "Graph file too small for header (63 bytes)"},
      {"magic",
       [] {
         auto b = empty_graph_bytes(1);
         // Copies four characters without the terminating zero. The message lists them as decimal
         // byte values, so A to D appear as 65 to 68.
         std::copy_n("ABCD", 4, b.begin());
         return b;
       },
       "Invalid magic bytes: [65, 66, 67, 68]"},
      {"version 7",
       [] {
         auto b = empty_graph_bytes(1);
         // Versions 7 and 0 sit just outside the accepted range of 1 to 6, so these two cases pin
         // both ends of it.
         put_u32(b, kHeaderVersion, 7);
         return b;
       },
       "Unsupported graph format version: 7 (expected 1–6)"},
      {"version 0",
       [] {
         auto b = empty_graph_bytes(1);
         put_u32(b, kHeaderVersion, 0);
         return b;
       },
       "Unsupported graph format version: 0 (expected 1–6)"},
      {"64 bytes with a 1x1 grid",
       [] {
         auto b = empty_graph_bytes(1);
         EXPECT_EQ(b.size(), 72u);
         // The header is complete but the two cell starts are gone. Even an empty graph needs
         // them, since a grid of one cell stores a start and an end.
         b.resize(64);
         return b;
       },
       "Graph file truncated: 64 bytes, expected at least 72"},
      {"one byte short",
       [] {
         auto b = write_graph(small_model(2)).bytes;
         // The intact version 2 file has 358 bytes, so losing a single one must already be
         // reported as truncation.
         b.pop_back();
         return b;
       },
       "Graph file truncated: 357 bytes, expected at least 358"},
      // (2^31 − 1)(2^31 + 1) + 1 cells = 2^62: their cell_starts size wraps to 0 in 64 bits.
      {"cell_starts size past 2^64",
       [] {
         auto b = empty_graph_bytes(1);
         // A wrapped size of 0 would ask for no more than the header and let this 72-byte file
         // through. The expected message shows the minimum held at 2^64 − 1 instead.
         put_u32(b, kHeaderGridRows, 2147483647u);
         put_u32(b, kHeaderGridCols, 2147483649u);
         return b;
       },
       "Graph file truncated: 72 bytes, expected at least 18446744073709551615"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder runs here, and the same scratch directory serves all cases; each opened result
    // is gone before the next file is written.
    const Opened opened = open_logged(write_file(dir, c.bytes()));
    ASSERT_FALSE(opened.graph.has_value());
    EXPECT_EQ(opened.graph.error().message(), c.message);
    EXPECT_THAT(opened.lines, IsEmpty());  // the caller reports rejections
  }
}

TEST(GraphOpen, ReportsAMissingFileOverTheSystemError) {
  ScratchDir dir;
  const auto path = dir.path() / "absent.vlmr";
  const auto graph = MappedGraph::open(path);
  ASSERT_FALSE(graph.has_value());
  // The error has two layers: message() gives the outer text with the path, and root() gives the
  // system's reason underneath.
  EXPECT_EQ(graph.error().message(), "Failed to open graph file: " + path.string());
  EXPECT_EQ(graph.error().root(), "No such file or directory (os error 2)");
}

TEST(GraphOpen, RefusesAnythingButARegularFileWithoutWaiting) {
  ScratchDir dir;
  // A FIFO without a writer would hold a blocking open() until one appears.
  const std::filesystem::path fifo = dir.path() / "graph.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A directory is included because POSIX lets it be opened for reading, so success of the open()
  // call alone does not prove that there is a file to map.
  for (const std::filesystem::path& path : {dir.path(), fifo}) {
    const auto graph = MappedGraph::open(path);
    ASSERT_FALSE(graph.has_value()) << path;
    EXPECT_EQ(graph.error().message(), "Failed to open graph file: " + path.string());
    EXPECT_EQ(graph.error().root(), "not a regular file");
  }
}

// ---------------------------------------------------------------------------
// Log lines of a clean open.

TEST(GraphOpen, LogsTheOpeningStepsInOrder) {
  ScratchDir dir;
  {
    SCOPED_TRACE("v5 with embedded blocks");
    const auto file = write_graph(small_model(5));
    const Opened opened = open_logged(write_file(dir, file.bytes, "v5.vlmr"));
    ASSERT_TRUE(opened.graph.has_value());
    // The base sections end at byte 358. The restriction block adds 72 bytes: a 4-byte count, two
    // pairs of 8 bytes, another 4-byte count and two triples of 24 bytes. That puts the reverse
    // adjacency at 430.
    EXPECT_EQ(file.layout.rcsr, 430u);
    // The component's offset is that of the bitset, not of its block. The reverse adjacency takes
    // 12 + 7 × 4 + 9 × 8 = 112 bytes from 430, the block starts at 542, and its 12-byte header
    // puts the bits at 554.
    EXPECT_THAT(opened.lines,
                ElementsAre("Opened graph: 6 nodes, 9 edges, 2x2 grid, 2 restriction pairs, 2 OSM triples, 0.0 MB",
                            "Reverse CSR: mmap-backed at offset 430 (zero-copy, 9 edges)",
                            "Main SCC: mmap-backed bitset at offset 554 — 4 nodes (66.7%)"));
  }
  {
    SCOPED_TRACE("v4: reverse adjacency mapped, component computed");
    // Version 4 embeds the reverse adjacency but no component, so the two sources are mixed: one
    // is mapped and the other is computed with its help. Forward reach is 5 and backward reach 4
    // because node 4 can be entered but not left.
    const Opened opened = open_logged(write_file(dir, write_graph(small_model(4)).bytes, "v4.vlmr"));
    ASSERT_TRUE(opened.graph.has_value());
    EXPECT_TRUE(opened.graph->reverse().is_mapped());
    EXPECT_FALSE(opened.graph->main_component().is_mapped());
    EXPECT_THAT(opened.lines,
                ElementsAre("Opened graph: 6 nodes, 9 edges, 2x2 grid, 2 restriction pairs, 2 OSM triples, 0.0 MB",
                            "Reverse CSR: mmap-backed at offset 430 (zero-copy, 9 edges)",
                            "Computing main strongly connected component...",
                            MatchesRegex("Main SCC: 4 nodes \\(66\\.7%\\), fwd-reach=5, bwd-reach=4, computed in "
                                         "[0-9]+\\.[0-9]ms")));
  }
  {
    SCOPED_TRACE("v2: everything built");
    // Version 2 has neither restrictions nor embedded blocks, so both restriction counts are 0 and
    // both structures are built. The times vary from run to run, hence the patterns.
    const Opened opened = open_logged(write_file(dir, write_graph(small_model(2)).bytes, "v2.vlmr"));
    ASSERT_TRUE(opened.graph.has_value());
    EXPECT_THAT(opened.lines,
                ElementsAre("Opened graph: 6 nodes, 9 edges, 2x2 grid, 0 restriction pairs, 0 OSM triples, 0.0 MB",
                            "Building reverse adjacency (9 edges)...",
                            MatchesRegex("Reverse adjacency built in [0-9]+\\.[0-9]ms"),
                            "Computing main strongly connected component...",
                            MatchesRegex("Main SCC: 4 nodes \\(66\\.7%\\), fwd-reach=5, bwd-reach=4, computed in "
                                         "[0-9]+\\.[0-9]ms")));
  }
}

TEST(GraphOpen, ShowsTheFileSizeInMegabytes) {
  auto model = small_model(5);
  // A megabyte here is 1048576 bytes. The padding is 1572864 bytes, exactly 1.5 of them, and the
  // few hundred bytes of graph in front do not change the first decimal.
  model.trailing_bytes.assign(3 * 1048576 / 2, 0);  // 1.5 MB and a little
  ScratchDir dir;
  const Opened opened = open_logged(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(opened.graph.has_value());
  EXPECT_EQ(opened.lines.front(),
            "Opened graph: 6 nodes, 9 edges, 2x2 grid, 2 restriction pairs, 2 OSM triples, 1.5 MB");
  EXPECT_THAT(opened.warnings, IsEmpty());  // trailing bytes are ignored
}

// ---------------------------------------------------------------------------
// Warnings about damaged optional blocks.

struct WarnCase {
  std::string name;
  std::uint32_t version;
  // Runs on the model before it is written, so the writer lays out the file around the change and
  // the recorded offsets match it.
  std::function<void(GraphModel&)> change;
  // Runs on the finished bytes, for damage the model cannot express, such as a cut-off file or an
  // offset outside it. The layout still describes the file as written.
  std::function<void(std::vector<std::uint8_t>&, const GraphLayout&)> damage;
  // Expected warnings from the layout, the file length and the path.
  std::function<std::vector<std::string>(const GraphLayout&, std::uint64_t, const std::string&)> warnings;
  // Counts expected after loading, not those stored in the file: a list that overruns the file
  // counts as 0 here even if its stored count is huge.
  std::size_t pairs;
  std::size_t triples;
  // False means the adjacency was rebuilt from the forward edges; main_mapped says the same of the
  // component. Both are false below the version that introduced the block, damage or not.
  bool reverse_mapped;
  bool main_mapped;
};

// The length is that of the file after the damage, while base_file_end comes from the layout.
// Pairs and triples are the header's counts, which the message gives although nothing was loaded.
std::string invalid_offset(const std::string& path, std::uint64_t offset, const GraphLayout& l, std::uint64_t len,
                           int pairs, int triples) {
  return fmt::format(
      "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} pairs + {} "
      "triples — turn restrictions were NOT loaded (routing behaves like unrestricted)",
      path, offset, l.base_file_end, len, pairs, triples);
}

std::string rcsr_invalid(std::uint64_t offset) {
  return fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", offset);
}

// The offset is where the block should start, 12 bytes before the bitset offset that the log line
// of a successful open shows.
std::string mccm_invalid(const std::string& path, std::uint64_t offset) {
  return fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path, offset);
}

TEST(GraphOpen, WarnsAboutDamagedOptionalBlocks) {
  const auto none = [](GraphModel&) {};
  const auto intact = [](std::vector<std::uint8_t>&, const GraphLayout&) {};
  // Builds a damage step that overwrites the header's restriction offset. The inner lambda must
  // hold its own copy of the function, because it runs long after this call's parameter is gone.
  const auto poke_restriction_offset = [](std::function<std::uint64_t(std::uint64_t, const GraphLayout&)> value) {
    return [value](std::vector<std::uint8_t>& b, const GraphLayout& l) {
      put_u64(b, kHeaderRestrictionOffset, value(b.size(), l));
    };
  };
  // This is 2^64 − 16, so adding a block size of 16 bytes or more wraps round to a small number. A
  // bounds check that adds first and compares afterwards would take such an offset for a valid
  // one.
  constexpr std::uint64_t kNearTop = 0xfffffffffffffff0ull;
  const std::vector<WarnCase> cases = {
      {"restriction offset 0 without restrictions", 3,
       [](GraphModel& s) {
         s.pairs.clear();
         s.triples.clear();
         // Without the block the header offset stays 0. That is reported as invalid even though
         // both header counts are 0 and no restriction is lost.
         s.write_restriction_block = false;
       },
       intact,
       [](const GraphLayout& l, std::uint64_t len, const std::string& p) {
         return std::vector<std::string>{invalid_offset(p, 0, l, len, 0, 0)};
       },
       0, 0, false, false},
      {"restriction offset at the file length", 3, none,
       poke_restriction_offset([](std::uint64_t len, const GraphLayout&) { return len; }),
       [](const GraphLayout& l, std::uint64_t len, const std::string& p) {
         // The offset must be strictly below the file length: at the length itself not even the
         // pair count can be read. Only this warning is expected, with no second one about
         // differing counts.
         return std::vector<std::string>{invalid_offset(p, len, l, len, 2, 2)};
       },
       0, 0, false, false},
      {"restriction offset below base_file_end", 3, none,
       poke_restriction_offset([](std::uint64_t, const GraphLayout& l) { return l.base_file_end - 1; }),
       [](const GraphLayout& l, std::uint64_t len, const std::string& p) {
         // One byte before the end of the base sections is already too early, since the block
         // would overlap them.
         return std::vector<std::string>{invalid_offset(p, l.base_file_end - 1, l, len, 2, 2)};
       },
       0, 0, false, false},
      {"restriction offset near 2^64", 5, none,
       poke_restriction_offset([](std::uint64_t, const GraphLayout&) { return kNearTop; }),
       [](const GraphLayout& l, std::uint64_t len, const std::string& p) {
         // The bad restriction offset leaves the other blocks alone: in this version 5 file both
         // the reverse adjacency and the component are still mapped.
         return std::vector<std::string>{invalid_offset(p, kNearTop, l, len, 2, 2)};
       },
       0, 0, true, true},
      {"pairs overrun the file; triples follow the pair count", 3,
       [](GraphModel& s) {
         s.pairs.clear();
         // 0x20000000 pairs of 8 bytes make 2^32 bytes, which is 0 in 32-bit arithmetic, so the
         // size has to be computed in 64 bits for the overrun to show. Reading goes on directly
         // after the count, where the two triples are found.
         s.stored_pair_count = 0x20000000u;
       },
       intact,
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{
             fmt::format("V3 graph {}: restriction pairs truncated at offset {} (expected 4294967296 bytes past count)",
                         p, l.restriction_block + 4)};
       },
       0, 2, false, false},
      {"triples overrun the file", 5,
       [](GraphModel& s) {
         s.triples.clear();
         // 0x10000000 triples of 24 bytes make 6442450944 bytes. The pairs in front were already
         // read and are kept.
         s.stored_triple_count = 0x10000000u;
       },
       intact,
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{fmt::format(
             "V3 graph {}: restriction triples truncated at offset {} (expected 6442450944 bytes past count)", p,
             l.restriction_block + 4 + 16 + 4)};
       },
       2, 0, true, true},
      {"header counts differ from the block", 4,
       [](GraphModel& s) {
         // The counts in the block decide what is loaded. The header's 3 and 0 serve only as a
         // cross-check, so all 2 pairs and 2 triples stay.
         s.header_pair_count = 3;
         s.header_triple_count = 0;
       },
       intact,
       [](const GraphLayout&, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{
             fmt::format("V3 graph {}: restriction payload/header mismatch — loaded 2 pairs + 2 triples vs header 3 + 0 "
                         "(file may be corrupt or from an incompatible writer)",
                         p)};
       },
       2, 2, true, false},
      {"block ends after the pairs", 3, none,
       [](std::vector<std::uint8_t>& b, const GraphLayout& l) { b.resize(l.restriction_block + 4 + 16); },
       [](const GraphLayout&, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{
             fmt::format("V3 graph {}: restriction payload/header mismatch — loaded 2 pairs + 0 triples vs header 2 + 2 "
                         "(file may be corrupt or from an incompatible writer)",
                         p)};
       },
       2, 0, false, false},
      {"RCSR tag", 5, [](GraphModel& s) { s.rcsr = Block::BadTag; }, intact,
       [](const GraphLayout& l, std::uint64_t, const std::string&) {
         return std::vector<std::string>{rcsr_invalid(l.rcsr)};
       },
       2, 2, false, true},
      {"RCSR node count", 5, [](GraphModel& s) { s.rcsr = Block::BadCount; }, intact,
       [](const GraphLayout& l, std::uint64_t, const std::string&) {
         return std::vector<std::string>{rcsr_invalid(l.rcsr)};
       },
       2, 2, false, true},
      {"RCSR edge count", 4, none,
       [](std::vector<std::uint8_t>& b, const GraphLayout& l) { put_u32(b, l.rcsr + 8, 10); },
       [](const GraphLayout& l, std::uint64_t, const std::string&) {
         return std::vector<std::string>{rcsr_invalid(l.rcsr)};
       },
       2, 2, false, false},
      {"RCSR last offset", 6, [](GraphModel& s) { s.rcsr = Block::BadLastOffset; }, intact,
       [](const GraphLayout& l, std::uint64_t, const std::string&) {
         return std::vector<std::string>{rcsr_invalid(l.rcsr)};
       },
       2, 2, false, true},
      {"RCSR past the file", 5, none,
       [](std::vector<std::uint8_t>& b, const GraphLayout&) { put_u64(b, kHeaderReverseCsrOffset, b.size() - 8); },
       [](const GraphLayout&, std::uint64_t len, const std::string& p) {
         // The component is searched for at the offset plus the size the adjacency should have: 16
         // + 24 + 72 = 112 bytes, the same as 12 of header, 28 of row offsets and 72 of entries.
         // That lies beyond the file too, so both blocks are reported.
         return std::vector<std::string>{rcsr_invalid(len - 8), mccm_invalid(p, len - 8 + 16 + 24 + 72)};
       },
       2, 2, false, false},
      {"RCSR offset near 2^64", 5, none,
       [](std::vector<std::uint8_t>& b, const GraphLayout&) { put_u64(b, kHeaderReverseCsrOffset, kNearTop); },
       [](const GraphLayout&, std::uint64_t, const std::string& p) {
         // Adding 112 bytes to this offset would wrap, so the component's offset stops at the
         // largest 64-bit value and fails the bounds check instead of pointing back into the file.
         return std::vector<std::string>{rcsr_invalid(kNearTop), mccm_invalid(p, 18446744073709551615ull)};
       },
       2, 2, false, false},
      {"MCCM tag", 5, [](GraphModel& s) { s.mccm = Block::BadTag; }, intact,
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{mccm_invalid(p, l.mccm)};
       },
       2, 2, true, false},
      {"MCCM byte count", 6, [](GraphModel& s) { s.mccm = Block::BadCount; }, intact,
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{mccm_invalid(p, l.mccm)};
       },
       2, 2, true, false},
      {"MCCM node count", 5, none, [](std::vector<std::uint8_t>& b, const GraphLayout& l) { put_u32(b, l.mccm + 4, 7); },
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{mccm_invalid(p, l.mccm)};
       },
       2, 2, true, false},
      {"MCCM bitset cut off", 5, none, [](std::vector<std::uint8_t>& b, const GraphLayout&) { b.pop_back(); },
       [](const GraphLayout& l, std::uint64_t, const std::string& p) {
         return std::vector<std::string>{mccm_invalid(p, l.mccm)};
       },
       2, 2, true, false},
      {"no embedded blocks: no MCCM message", 5, [](GraphModel& s) { s.rcsr = Block::Absent; }, intact,
       [](const GraphLayout&, std::uint64_t, const std::string&) { return std::vector<std::string>{}; }, 2, 2, false,
       false},
  };

  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphModel model = small_model(c.version);
    c.change(model);
    // The order matters: change the model, write it, then damage the bytes. The layout keeps the
    // offsets from before the damage, while the expected warnings use the length after it.
    GraphFile file = write_graph(model);
    c.damage(file.bytes, file.layout);
    const auto path = write_file(dir, file.bytes);
    const Opened opened = open_logged(path);
    ASSERT_TRUE(opened.graph.has_value()) << opened.graph.error().message();
    EXPECT_EQ(opened.warnings, c.warnings(file.layout, file.bytes.size(), path.string()));
    const MappedGraph& g = *opened.graph;
    EXPECT_EQ(g.restriction_pairs().size(), c.pairs);
    EXPECT_EQ(g.restriction_triples().size(), c.triples);
    EXPECT_EQ(g.reverse().is_mapped(), c.reverse_mapped);
    EXPECT_EQ(g.main_component().is_mapped(), c.main_mapped);
    // Whatever the source, the derived structures describe the same graph.
    EXPECT_THAT(incoming(g, 0), ElementsAre(InEdge{1, 3}, InEdge{2, 5}));
    // Nodes 0 to 3 form the component and nodes 4 and 5 lie outside it, whether the bits came from
    // the file or were computed.
    for (std::uint32_t v = 0; v < g.node_count(); ++v) EXPECT_EQ(g.is_in_main_component(v), v < 4) << v;
  }
}

TEST(GraphOpen, WarnsBeforeTheOpenedLineAndRcsrBeforeMainComponent) {
  // Damaged RCSR and restriction header in one file: the restriction warning comes
  // first, the RCSR warning and the build follow, the component stays mapped.
  auto model = small_model(5);
  model.rcsr = Block::BadTag;
  // The header claims 9 triples while the block holds 2, which triggers the mismatch warning but
  // still loads the block.
  model.header_triple_count = 9;
  ScratchDir dir;
  const auto file = write_graph(model);
  const auto path = write_file(dir, file.bytes);
  const Opened opened = open_logged(path);
  ASSERT_TRUE(opened.graph.has_value());
  // Checks the whole sequence and not just the warnings, because the restriction block is read
  // before the summary line prints its counts, and the adjacency is settled before the component.
  EXPECT_THAT(
      opened.lines,
      ElementsAre(fmt::format("V3 graph {}: restriction payload/header mismatch — loaded 2 pairs + 2 triples vs "
                              "header 2 + 9 (file may be corrupt or from an incompatible writer)",
                              path.string()),
                  "Opened graph: 6 nodes, 9 edges, 2x2 grid, 2 restriction pairs, 2 OSM triples, 0.0 MB",
                  rcsr_invalid(file.layout.rcsr), "Building reverse adjacency (9 edges)...",
                  MatchesRegex("Reverse adjacency built in [0-9]+\\.[0-9]ms"),
                  fmt::format("Main SCC: mmap-backed bitset at offset {} — 4 nodes (66.7%)", file.layout.mccm + 12)));
}

TEST(GraphOpen, FindsTheRecordIndexOnlyWhenItIsIntact) {
  ScratchDir dir;
  // The three damaged forms must look exactly like an absent index: no warning and no value,
  // unlike the other optional blocks, which report damage.
  for (Block tref : {Block::Valid, Block::Absent, Block::BadTag, Block::BadCount, Block::BadLastOffset}) {
    SCOPED_TRACE(static_cast<int>(tref));
    auto model = small_model(6);
    model.tref = tref;
    const auto file = write_graph(model);
    const Opened opened = open_logged(write_file(dir, file.bytes));
    ASSERT_TRUE(opened.graph.has_value());
    EXPECT_EQ(opened.lines.size(), 3u);  // opened, RCSR, MCCM: nothing about TREF
    EXPECT_THAT(opened.warnings, IsEmpty());
    if (tref == Block::Valid) {
      // Both offsets are positions from the start of the file, not from the start of the block,
      // which is why the layout's offset is added to each.
      EXPECT_EQ(opened.graph->tref(), (velmora_routing::TrefIndex{file.layout.tref + 8, file.layout.tref + 24, 3}));
    } else {
      EXPECT_FALSE(opened.graph->tref().has_value());
    }
  }
  // Versions before 6 never have one, whatever follows the bitset.
  auto with_tref = small_model(6);
  with_tref.tref = Block::Valid;
  const auto v6 = write_graph(with_tref);
  auto file = write_graph(small_model(5));
  // Copies the valid index out of the version 6 file, from its first byte to the end, and puts it
  // behind the version 5 bitset. Only the version number then keeps it from being found.
  file.bytes.insert(file.bytes.end(), v6.bytes.begin() + static_cast<std::ptrdiff_t>(v6.layout.tref), v6.bytes.end());
  const auto graph = MappedGraph::open(write_file(dir, file.bytes));
  ASSERT_TRUE(graph.has_value());
  EXPECT_FALSE(graph->tref().has_value());
}

// ---------------------------------------------------------------------------
// Decoding.

GraphEdge expected_edge(std::optional<std::string_view> highway, std::optional<std::string_view> country,
                        std::uint32_t target, float length, std::uint8_t highway_code, std::uint8_t country_code,
                        std::uint8_t flags, std::int32_t extra) {
  GraphEdge e;
  e.highway = highway;
  e.country = country;
  e.target = target;
  e.length_m = length;
  e.elev_from_m = 100.0f;
  e.elev_to_m = 140.0f;
  e.extra = extra;
  e.maxspeed_kmh = 50;
  e.highway_code = highway_code;
  e.country_code = country_code;
  // The lowest four bits map to one field each, so 9 would mean toll and elevation. Higher bits
  // have no field here.
  e.toll = (flags & 1) != 0;
  e.flag1 = (flags & 2) != 0;
  e.flag2 = (flags & 4) != 0;
  e.has_elevation = (flags & 8) != 0;
  return e;
}

// Some edges appear under several versions because the version changes their decoding. Edge 0, for
// instance, is 50 m long in version 1 and 30 m in version 2, and its extra value is 0 until
// version 6 makes it −149.
TEST(GraphEdgeDecoding, DecodesEveryFieldByVersion) {
  struct Case {
    std::uint32_t edge;
    std::uint32_t version;
    GraphEdge expected;
  };
  // The slope length is computed in double and rounded to float once, giving about 126.49 m for
  // 120 m with a 40 m rise. The comparison is exact, so rounding at another point could miss by
  // the last bit.
  const float sloped_120 = static_cast<float>(std::sqrt(120.0 * 120.0 + 40.0 * 40.0));
  const std::vector<Case> cases = {
      // 30 m rising 40 m: three-dimensional (50 m) in version 1 only.
      {0, 1, expected_edge("motorway", "DE", 1, 50.0f, 0, 5, 8, 0)},
      {0, 2, expected_edge("motorway", "DE", 1, 30.0f, 0, 5, 8, 0)},
      {0, 6, expected_edge("motorway", "DE", 1, 30.0f, 0, 5, 8, -149)},
      // Long-length index 1 of a one-entry table: 0 m. Country 46 is the last one.
      {1, 2, expected_edge("primary", "TR", 2, 0.0f, 4, 46, 1, 0)},
      // 9 dm is 9 / 10 in f32 (0.899999976), not 9 × 0.1f.
      {2, 3, expected_edge("residential", "AT", 4, 0.9f, 11, 1, 2, 0)},
      {3, 4, expected_edge("motorway", "DE", 0, 30.0f, 0, 5, 4, 0)},
      // Code 14 and country 0: none.
      {4, 5, expected_edge(std::nullopt, std::nullopt, 3, 120.0f, 14, 0, 0, 0)},
      // Long-length index 0; country 47: none.
      {5, 6, expected_edge("primary", std::nullopt, 0, 12345.5f, 4, 47, 0, 50)},
      {6, 1, expected_edge(std::nullopt, std::nullopt, 3, 150.0f, 255, 0, 0, 0)},
      // All flag bits, the unread bits 5–7 among them.
      {7, 1, expected_edge("living_street", "GB", 1, sloped_120, 13, 10, 15, 0)},
      {7, 6, expected_edge("living_street", "GB", 1, 120.0f, 13, 10, 15, 151)},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("edge {} version {}", c.edge, c.version));
    const auto graph = MappedGraph::open(write_file(dir, write_graph(small_model(c.version)).bytes));
    ASSERT_TRUE(graph.has_value());
    EXPECT_EQ(graph->edge(c.edge), c.expected);
  }
}

TEST(GraphDecoding, ReadsTheSameGraphFromEveryVersion) {
  ScratchDir dir;
  for (std::uint32_t version = 1; version <= 6; ++version) {
    SCOPED_TRACE(version);
    auto model = small_model(version);
    // Asks for the index in each version, so the check at the end of the loop shows that only
    // version 6 delivers one.
    model.tref = Block::Valid;
    const auto file = write_graph(model);
    const auto graph = MappedGraph::open(write_file(dir, file.bytes));
    ASSERT_TRUE(graph.has_value());
    const MappedGraph& g = *graph;
    EXPECT_EQ(g.version(), version);
    ASSERT_EQ(g.node_count(), 6u);
    ASSERT_EQ(g.edge_count(), 9u);
    for (std::uint32_t v = 0; v < 6; ++v) {
      EXPECT_EQ(g.node_lat(v), model.nodes[v].lat);
      EXPECT_EQ(g.node_lon(v), model.nodes[v].lon);
      EXPECT_EQ(g.node_osm_id(v), model.nodes[v].osm_id);
    }
    // Nodes 4 and 5 have no outgoing edges: their ranges are empty and start at 9, the edge count.
    // The last node has no successor to supply its end, so the edge count does.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {{0, 3}, {3, 5}, {5, 7},
                                                                         {7, 9}, {9, 9}, {9, 9}};
    for (std::uint32_t v = 0; v < 6; ++v) {
      EXPECT_EQ(g.out_edge_range(v).first, ranges[v].first);
      EXPECT_EQ(g.out_edge_range(v).end, ranges[v].second);
    }
    for (std::uint32_t e = 0; e < 9; ++e) EXPECT_EQ(g.edge(e).target, model.edges[e].target);
    // Exact comparison is right here, as the values are stored as floats and read back without
    // arithmetic.
    EXPECT_EQ(g.cell_size_deg(), 0.01f);
    EXPECT_EQ(g.grid_min_lat(), 48.0f);
    EXPECT_EQ(g.grid_min_lon(), 11.0f);
    EXPECT_EQ(g.grid_rows(), 2u);
    EXPECT_EQ(g.grid_cols(), 2u);
    EXPECT_THAT(cell(g, 0), ElementsAre(0, 4));
    EXPECT_THAT(cell(g, 1), ElementsAre(1));
    EXPECT_THAT(cell(g, 2), ElementsAre(2));
    EXPECT_THAT(cell(g, 3), ElementsAre(3, 5));
    // The 2x2 grid has cells 0 to 3, so index 4 is one past the end and yields an empty range.
    EXPECT_THAT(cell(g, 4), IsEmpty());
    // The two-argument form takes row and column, so (1, 1) is cell 1 × 2 + 1 = 3. Row 2 lies
    // outside the grid and gives an empty range, just like a cell index that is too large.
    EXPECT_TRUE(g.cell_nodes(1u, 1u).begin() != g.cell_nodes(1u, 1u).end());
    EXPECT_TRUE(g.cell_nodes(2u, 0u).empty());
    EXPECT_THAT(incoming(g, 3), ElementsAre(InEdge{1, 4}, InEdge{2, 6}));
    EXPECT_THAT(incoming(g, 5), IsEmpty());
    if (version >= 3) {
      // The lists come back in ascending order, so the triple that starts with −5 precedes the one
      // that starts with 1002.
      EXPECT_THAT(g.restriction_pairs(), ElementsAre(std::pair{1u, 4u}, std::pair{3u, 5u}));
      EXPECT_THAT(g.restriction_triples(), ElementsAre(std::array<std::int64_t, 3>{-5, 1, 2},
                                                       std::array<std::int64_t, 3>{1002, 1001, 1003}));
    } else {
      EXPECT_THAT(g.restriction_pairs(), IsEmpty());
      EXPECT_THAT(g.restriction_triples(), IsEmpty());
    }
    // Each block depends on its own first version: 4 for the adjacency, 5 for the component and 6
    // for the index. Older files get the first two built at opening, but nothing replaces the
    // index.
    EXPECT_EQ(g.reverse().is_mapped(), version >= 4);
    EXPECT_EQ(g.main_component().is_mapped(), version >= 5);
    EXPECT_EQ(g.tref().has_value(), version == 6);
  }
}

TEST(GraphDecoding, SortsRestrictionsUnsignedPairsAndSignedTriples) {
  auto model = small_model(3);
  // 3000000000 is above 2^31 − 1. Read as a signed number it would be negative and sort first,
  // whereas unsigned order puts it last.
  model.pairs = {{5, 2}, {5, 1}, {3000000000u, 0}, {5, 0}};
  // Appends 25 pairs from (124, 24) down to (100, 0), in descending order, so a list that was not
  // sorted at all would fail as well.
  for (std::uint32_t i = 25; i-- > 0;) model.pairs.emplace_back(100 + i, i);
  model.triples = {{0, 9, 9}, {-1, 5, 5}, {0, 1, 2}};
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(graph.has_value());
  const auto pairs = graph->restriction_pairs();
  ASSERT_EQ(pairs.size(), 29u);
  EXPECT_EQ(pairs[0], (std::pair{5u, 0u}));
  EXPECT_EQ(pairs[1], (std::pair{5u, 1u}));
  EXPECT_EQ(pairs[2], (std::pair{5u, 2u}));
  EXPECT_EQ(pairs[3], (std::pair{100u, 0u}));
  EXPECT_EQ(pairs[27], (std::pair{124u, 24u}));
  EXPECT_EQ(pairs[28], (std::pair{3000000000u, 0u}));
  // The first number decides and the others break ties, so {0, 1, 2} comes before {0, 9, 9}. With
  // unsigned comparison −1 would be the largest value and end up last.
  EXPECT_THAT(graph->restriction_triples(),
              ElementsAre(std::array<std::int64_t, 3>{-1, 5, 5}, std::array<std::int64_t, 3>{0, 1, 2},
                          std::array<std::int64_t, 3>{0, 9, 9}));
}

// ---------------------------------------------------------------------------
// Reverse adjacency and main component.

TEST(GraphDerived, BuiltStructuresEqualEmbeddedOnes) {
  GraphModel model = make_road_lattice(
      {.rows = 30, .cols = 25, .secondary_every = 4, .primary_every = 8, .motorway_every = 12, .link_every = 7});
  // A one-way dead end and a node without edges keep the component a strict subset.
  model.nodes.push_back({47.0f, 10.0f, 1});
  model.nodes.push_back({47.0f, 10.0f, 2});
  // The lattice has 30 × 25 = 750 nodes, numbered 0 to 749, so this edge leaves its last node for
  // the first added one, 750. Nothing leads back from there, and node 751 has no edge at all.
  model.edges.push_back({.source = 749, .target = 750});
  // The expected adjacency and component come from the fixtures' own functions, so both graphs are
  // checked against a third result and not only against each other.
  const ReverseAdjacency oracle = reverse_adjacency(model);
  const std::vector<bool> members = main_component(model);

  ScratchDir dir;
  model.version = 3;
  // The two files need different names because both graphs stay open until the end of the test.
  const auto built = MappedGraph::open(write_file(dir, write_graph(model).bytes, "v3.vlmr"));
  model.version = 5;
  const auto embedded = MappedGraph::open(write_file(dir, write_graph(model).bytes, "v5.vlmr"));
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(embedded.has_value());
  ASSERT_FALSE(built->reverse().is_mapped());
  ASSERT_TRUE(embedded->reverse().is_mapped());
  ASSERT_TRUE(embedded->main_component().is_mapped());

  std::size_t member_count = 0;
  for (std::uint32_t v = 0; v < model.nodes.size(); ++v) {
    std::vector<InEdge> expected;
    // Row v runs from offsets[v] to offsets[v + 1], so the table has one entry more than there are
    // nodes.
    for (std::uint32_t i = oracle.offsets[v]; i < oracle.offsets[v + 1]; ++i)
      expected.push_back({oracle.entries[i].first, oracle.entries[i].second});
    ASSERT_EQ(incoming(*built, v), expected) << v;
    ASSERT_EQ(incoming(*embedded, v), expected) << v;
    ASSERT_EQ(built->is_in_main_component(v), members[v]) << v;
    ASSERT_EQ(embedded->is_in_main_component(v), members[v]) << v;
    member_count += members[v];
  }
  // Guards the test itself: if the component held all nodes or just a few, the comparisons above
  // would prove little.
  EXPECT_GT(member_count, model.nodes.size() / 2);
  EXPECT_LT(member_count, model.nodes.size());
}

TEST(GraphDerived, StartsTheComponentAtTheHighestNodeOfLargestOutDegree) {
  // Nodes 2 and 7 both have out-degree 3, in different components.
  GraphModel model;
  model.version = 3;
  // The two components, {2, 3, 4} and {7, 8, 9}, have the same size, so only the choice of the
  // start node decides between them.
  model.nodes.resize(10);
  for (auto [s, t] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {2, 0}, {2, 3}, {2, 4}, {3, 2}, {4, 2}, {7, 6}, {7, 8}, {7, 9}, {8, 7}, {9, 7}})
    model.edges.push_back({.source = s, .target = t});
  ScratchDir dir;
  const Opened opened = open_logged(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(opened.graph.has_value());
  for (std::uint32_t v = 0; v < 10; ++v) EXPECT_EQ(opened.graph->is_in_main_component(v), v >= 7) << v;
  // From node 7 one reaches 6, 7, 8 and 9, so the forward reach is 4. Node 6 has no way back,
  // which leaves 3 nodes that reach 7, and 3 of 10 is 30.0%.
  EXPECT_THAT(opened.lines.back(), MatchesRegex("Main SCC: 3 nodes \\(30\\.0%\\), fwd-reach=4, bwd-reach=3, .*"));
}

TEST(GraphDerived, BuiltReverseAdjacencyIsOrderedBySourceThenEdge) {
  GraphModel model;
  model.version = 2;
  model.nodes.resize(4);
  // Edges into node 0 from 3, 1, 1 (two parallel edges) and 2.
  for (auto [s, t] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 0}, {1, 0}, {2, 0}, {3, 0}})
    model.edges.push_back({.source = s, .target = t});
  // The OSM ids differ from the node indices, so a lookup that confused the two would not find its
  // match.
  model.nodes[0].osm_id = 10;
  model.nodes[1].osm_id = 11;
  model.nodes[2].osm_id = 12;
  model.nodes[3].osm_id = 13;
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(graph.has_value());
  EXPECT_THAT(incoming(*graph, 0), ElementsAre(InEdge{1, 0}, InEdge{1, 1}, InEdge{2, 2}, InEdge{3, 3}));
  // Arrival edge lookup: the first stored of two parallel edges; none without a match.
  EXPECT_EQ(graph->incoming_edge_idx_from_source_osm(0, 11), 0u);
  EXPECT_EQ(graph->incoming_edge_idx_from_source_osm(0, 13), 3u);
  // Id 10 is node 0 itself, which has no edge to itself. In the next check node 1 has no incoming
  // edges, so the search there ends without looking at one.
  EXPECT_EQ(graph->incoming_edge_idx_from_source_osm(0, 10), std::nullopt);
  EXPECT_EQ(graph->incoming_edge_idx_from_source_osm(1, 10), std::nullopt);
}

TEST(GraphDerived, RoutablePredicatesFollowComponentAndEdges) {
  // Node 6 only leaves (6→0); the embedded component lists 0–6 but not 7.
  auto model = small_model(5);
  model.nodes.push_back({48.006f, 11.006f, 1006});
  model.nodes.push_back({48.007f, 11.007f, 1007});
  model.edges.push_back({.source = 6, .target = 0});
  // Replaces the component that the edges would give. Nodes 4, 5 and 6 are not on any cycle and
  // would not be members, and the cases below could then not tell the effect of missing edges from
  // that of missing membership.
  model.main_component = std::vector<bool>{true, true, true, true, true, true, true, false};
  struct Case {
    std::uint32_t node;
    // For a member, the first needs an edge in either direction, the second one in each direction,
    // and the third an outgoing one.
    bool any, both, outbound;
  };
  const std::vector<Case> cases = {
      {0, true, true, true},     // in and out
      {4, true, false, false},   // only incoming
      {6, true, false, true},    // only outgoing
      {5, false, false, false},  // member without edges
      {7, false, false, false},  // not a member
  };
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(graph.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(graph->is_routable_any_direction(c.node), c.any);
    EXPECT_EQ(graph->is_routable_both_directions(c.node), c.both);
    EXPECT_EQ(graph->is_routable_outbound(c.node), c.outbound);
  }
}

// All out-degrees are 0, and the tie goes to the highest index, so the search starts at node 2 and
// reaches only itself: 1 of 3 nodes, 33.3%. Membership alone does not make a node routable, as it
// still has no edge to use.
TEST(GraphDerived, GraphWithoutEdgesHasOnlyTheLastNodeInItsComponent) {
  GraphModel model;
  model.version = 3;
  model.nodes.resize(3);
  ScratchDir dir;
  const Opened opened = open_logged(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(opened.graph.has_value());
  const MappedGraph& g = *opened.graph;
  EXPECT_THAT(opened.lines.back(), MatchesRegex("Main SCC: 1 nodes \\(33\\.3%\\), fwd-reach=1, bwd-reach=1, .*"));
  for (std::uint32_t v = 0; v < 3; ++v) {
    EXPECT_EQ(g.is_in_main_component(v), v == 2);
    EXPECT_FALSE(g.is_routable_any_direction(v));
    EXPECT_FALSE(g.is_routable_both_directions(v));
    EXPECT_FALSE(g.is_routable_outbound(v));
  }
}

TEST(GraphDerived, EmptyGraphOpensWithNothingRoutable) {
  ScratchDir dir;
  {
    SCOPED_TRACE("embedded blocks");
    const auto file = write_graph(GraphModel{});  // version 5, 1 × 1 grid
    // The sections follow one another without gaps: 64 bytes of header and 8 of cell starts make
    // 72, two zero counts lead to 80, the adjacency's 12-byte header and single row offset to 96,
    // and the component's header to 108.
    EXPECT_EQ(file.layout.restriction_block, 72u);
    EXPECT_EQ(file.layout.rcsr, 80u);
    EXPECT_EQ(file.layout.mccm, 96u);
    EXPECT_EQ(file.bytes.size(), 108u);
    const Opened opened = open_logged(write_file(dir, file.bytes));
    ASSERT_TRUE(opened.graph.has_value());
    // The bitset has no bytes, so its offset equals the file length and must still be accepted.
    // The share is 0 divided by 0, which prints as NaN.
    EXPECT_THAT(opened.lines.back(), "Main SCC: mmap-backed bitset at offset 108 — 0 nodes (NaN%)");
    EXPECT_THAT(opened.warnings, IsEmpty());
  }
  {
    SCOPED_TRACE("computed");
    // With no nodes there is no start node to pick, so the computation has to finish with both
    // reaches at 0.
    const Opened opened = open_logged(write_file(dir, empty_graph_bytes(2)));
    ASSERT_TRUE(opened.graph.has_value());
    EXPECT_THAT(opened.lines.back(),
                MatchesRegex("Main SCC: 0 nodes \\(NaN%\\), fwd-reach=0, bwd-reach=0, computed in [0-9]+\\.[0-9]ms"));
    EXPECT_EQ(opened.graph->node_count(), 0u);
    EXPECT_THAT(cell(*opened.graph, 0), IsEmpty());
  }
}

// ---------------------------------------------------------------------------
// Inconsistent fixed sections: opened, and walked only within bounds.

TEST(GraphDamagedSections, ClampEdgeRangesToTheEdges) {
  auto model = small_model(3);
  // The table holds one start per node, and a node ends where the next one starts, so a single
  // wrong number damages two ranges: 100 spoils the end of node 1 and the start of node 2.
  model.first_out = std::vector<std::uint32_t>{5, 2, 100, 4, 9, 9};
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(graph.has_value());
  // Start and end are limited to the 9 edges, and an end before its start becomes the start. Node
  // 0 turns from 5..2 into 5..5, node 1 from 2..100 into 2..9, and node 2 from 100..4 into 9..9.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{5, 5}, {2, 9}, {9, 9},
                                                                         {4, 9}, {9, 9}, {9, 9}};
  std::size_t in_total = 0;
  for (std::uint32_t v = 0; v < 6; ++v) {
    EXPECT_EQ(graph->out_edge_range(v).first, expected[v].first) << v;
    EXPECT_EQ(graph->out_edge_range(v).end, expected[v].second) << v;
    in_total += incoming(*graph, v).size();
  }
  // Overlapping ranges name edges twice; the built adjacency keeps at most m entries.
  EXPECT_EQ(in_total, 9u);
}

TEST(GraphDamagedSections, SkipTargetsAndCellEntriesBeyondTheNodes) {
  auto model = small_model(3);
  // There are 6 nodes, so 1000 is no valid target. The edge keeps it when read, but the reverse
  // adjacency must leave it out: node 1 keeps only the entry for edge 7.
  model.edges[0].target = 1000;
  // Cell 0 covers entries 0 to 4 and drops the 99. Cell 1 would end before it starts and is empty.
  // Cell 2 is cut to entries 2 to 5 and drops the 7, and cell 3 starts past the list.
  model.cell_starts = std::vector<std::uint32_t>{0, 5, 2, 100, 3};
  model.cell_nodes = std::vector<std::uint32_t>{0, 99, 1, 2, 3, 7};
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, write_graph(model).bytes));
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->edge(0).target, 1000u);  // searches check targets against node_count()
  EXPECT_THAT(incoming(*graph, 1), ElementsAre(InEdge{3, 7}));
  EXPECT_THAT(cell(*graph, 0), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(cell(*graph, 1), IsEmpty());
  EXPECT_THAT(cell(*graph, 2), ElementsAre(1, 2, 3));
  EXPECT_THAT(cell(*graph, 3), IsEmpty());
  EXPECT_THAT(cell(*graph, 4), IsEmpty());
}

TEST(GraphDamagedSections, ClampEmbeddedRowOffsetsAndSkipBadEntries) {
  const auto model = small_model(5);
  auto file = write_graph(model);
  // Skips the tag and two counts, 12 bytes in all. Six nodes need 7 row offsets of 4 bytes, and
  // the entries follow, each with a 4-byte source and a 4-byte edge index.
  const std::uint64_t offsets = file.layout.rcsr + 12;
  const std::uint64_t entries = offsets + 4 * 7;
  put_u32(file.bytes, offsets + 4 * 1, 1000);  // node 0 ends past the entries
  put_u32(file.bytes, offsets + 4 * 2, 0);     // node 1 ends before it starts
  put_u32(file.bytes, entries + 8 * 1, 6);     // second entry: source 6 is no node
  put_u32(file.bytes, entries + 8 * 2 + 4, 9);  // third entry: edge 9 is no edge
  ScratchDir dir;
  const auto graph = MappedGraph::open(write_file(dir, file.bytes));
  ASSERT_TRUE(graph.has_value());
  // Still mapped, because the tag, the counts and the last row offset are intact. Damage inside
  // the rows does not make the block invalid at opening and has to be handled when the rows are
  // read.
  ASSERT_TRUE(graph->reverse().is_mapped());
  // Node 0 now ends at 1000, which is cut to the 9 entries there are, so it also takes in the
  // entries of other nodes. Without the two invalid ones 7 remain.
  EXPECT_EQ(incoming(*graph, 0).size(), 7u);  // entries 0..8 less the two bad ones
  EXPECT_THAT(incoming(*graph, 1), IsEmpty());
  EXPECT_FALSE(graph->has_incoming(1));
}

}  // namespace
