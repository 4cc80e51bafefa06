// ipc_inspect: the decode of rings laid out, in mid-flight and corrupted; the command line; the
// run against named channels; the read-only view; following cursors.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel/extension.h"
#include "inspect/run.h"
#include "inspect/snapshot.h"
#include "inspect/view.h"
#include "inspect/watch.h"
#include "peer.h"
#include "support.h"

using namespace ipc;
using namespace ipc::platform;

namespace {

// Decodes a region no other thread is changing, with nobody asleep on either event unless
// the case says otherwise, both events unsignalled and a page whose reader took nothing yet.
std::unique_ptr<region_report> decode(const channel_region* region, bool reader_asleep = false,
                                      bool writer_asleep = false) {
  auto words = std::make_unique<region_words>();
  region_words_read(region, words.get());
  EXPECT_TRUE(words->cursors_settled && words->blocks_settled);
  words->sleepers_known = true;
  words->reader_asleep = reader_asleep;
  words->writer_asleep = writer_asleep;
  words->signals_known = true;
  words->page_present = true;
  auto report = std::make_unique<region_report>();
  region_decode(*words, report.get());
  return report;
}

std::vector<int32_t> arcs(const region_report& report) {
  return std::vector<int32_t>(report.arcs, report.arcs + ARC_COUNT);
}
std::vector<int32_t> reader_flagged(const region_report& report) {
  return std::vector<int32_t>(report.reader_flagged, report.reader_flagged + report.reader_flagged_count);
}
std::vector<int32_t> writer_flagged(const region_report& report) {
  return std::vector<int32_t>(report.writer_flagged, report.writer_flagged + report.writer_flagged_count);
}

std::set<ring_rule> broken_rules(const region_report& report) {
  std::set<ring_rule> broken;
  for (int rule = 0; rule < RULE_COUNT; ++rule) {
    if (report.rules[rule].state == rule_state::broken) {
      broken.insert(static_cast<ring_rule>(rule));
    }
  }
  return broken;
}

TEST(InspectDecode, ALaidOutRingHasOneCommittedBlockAndTheRestFree) {
  auto region = std::make_unique<channel_region>();
  region_lay_out(region.get());
  auto report = decode(region.get());
  EXPECT_EQ(std::vector<int32_t>(report->cursors, report->cursors + CURSOR_COUNT),
            (std::vector<int32_t>{0, 0, 1, 1}));
  EXPECT_EQ(arcs(*report), (std::vector<int32_t>{0, 1, 0, 511}));
  EXPECT_TRUE(reader_flagged(*report).empty());
  EXPECT_TRUE(writer_flagged(*report).empty());
  for (int rule = 0; rule < RULE_COUNT; ++rule) {
    EXPECT_EQ(report->rules[rule].state, rule_state::kept) << ring_rule_key(static_cast<ring_rule>(rule));
  }
  EXPECT_TRUE(report->consistent);
}

// Both sides hold blocks and have released the newer ones first, through the real exchange.
TEST(InspectDecode, AMidFlightRingShowsHeldArcsAndTheBlocksReleasedOutOfOrder) {
  heap_ring ring;
  heap_ring_open(&ring);
  channel_endpoint* ep = &ring.endpoint;
  ring_block* written[7] = {};
  for (int i = 1; i <= 6; ++i) {
    written[i] = client_acquire(ep);  // blocks 1 to 6
    ASSERT_EQ(written[i], &ep->view->blocks[i]);
    written[i]->size = static_cast<uint32_t>(100 * i);
  }
  client_release(written[1], ep);
  client_release(written[2], ep);
  client_release(written[5], ep);  // ahead of 3 and 4: flagged, not committed
  ring_block* read0 = server_acquire(ep);
  ring_block* read1 = server_acquire(ep);
  ASSERT_EQ(read0, &ep->view->blocks[0]);
  ASSERT_EQ(read1, &ep->view->blocks[1]);
  server_release(read1, ep);  // ahead of 0: flagged, not retired

  auto report = decode(ep->view);
  EXPECT_TRUE(report->consistent);
  EXPECT_EQ(std::vector<int32_t>(report->cursors, report->cursors + CURSOR_COUNT),
            (std::vector<int32_t>{0, 2, 3, 7}));
  // Reader holds 0 and 1; 2 is committed; the writer holds 3 to 6; 7 to 511 are free.
  EXPECT_EQ(arcs(*report), (std::vector<int32_t>{2, 1, 4, 505}));
  EXPECT_EQ(reader_flagged(*report), (std::vector<int32_t>{1}));
  EXPECT_EQ(writer_flagged(*report), (std::vector<int32_t>{5}));

  // The older releases carry both tails over what waited for them.
  server_release(read0, ep);
  client_release(written[4], ep);
  client_release(written[3], ep);
  report = decode(ep->view);
  EXPECT_TRUE(report->consistent);
  EXPECT_EQ(arcs(*report), (std::vector<int32_t>{0, 4, 1, 507}));
  EXPECT_TRUE(reader_flagged(*report).empty());
  EXPECT_TRUE(writer_flagged(*report).empty());
  heap_ring_close(&ring);
}

struct corruption {
  const char* what;
  std::function<void(channel_region*)> corrupt;
  std::set<ring_rule> broken;  // exactly these rules break
  ring_rule first;             // and this one names
  int32_t block;               // this block first (-1: none)
};

TEST(InspectDecode, EachCorruptionIsReportedByTheRuleItBreaks) {
  const corruption cases[] = {
      {"cursor past the ring", [](channel_region* r) { poke(r->control.write_head, 512); },
       {RULE_CURSORS_IN_RANGE}, RULE_CURSORS_IN_RANGE, -1},
      {"next out of range", [](channel_region* r) { r->blocks[7].next = -1; },
       {RULE_LINKS_IN_RANGE, RULE_LINKS_ONE_CYCLE, RULE_PREV_MIRRORS_NEXT}, RULE_LINKS_IN_RANGE, 7},
      {"prev out of range", [](channel_region* r) { r->blocks[9].prev = 4096; },
       {RULE_LINKS_IN_RANGE, RULE_PREV_MIRRORS_NEXT}, RULE_LINKS_IN_RANGE, 9},
      // Round from 511 to 0 after 503 steps; block 10 is not 20's prev.
      {"next skips blocks", [](channel_region* r) { r->blocks[10].next = 20; },
       {RULE_LINKS_ONE_CYCLE, RULE_PREV_MIRRORS_NEXT}, RULE_PREV_MIRRORS_NEXT, 10},
      {"next closes a short cycle", [](channel_region* r) { r->blocks[300].next = 0; r->blocks[0].prev = 300; },
       {RULE_LINKS_ONE_CYCLE, RULE_PREV_MIRRORS_NEXT}, RULE_LINKS_ONE_CYCLE, 300},
      {"prev points elsewhere", [](channel_region* r) { r->blocks[30].prev = 5; },
       {RULE_PREV_MIRRORS_NEXT}, RULE_PREV_MIRRORS_NEXT, 29},
      {"read_head beyond write_tail", [](channel_region* r) { poke(r->control.read_head, 5); },
       {RULE_CURSORS_IN_ORDER}, RULE_CURSORS_IN_ORDER, -1},
      {"nothing committed", [](channel_region* r) { poke(r->control.read_head, 1); },
       {RULE_COMMITTED_NOT_EMPTY}, RULE_COMMITTED_NOT_EMPTY, 1},
      {"nothing free", [](channel_region* r) { poke(r->control.write_head, 0); },
       {RULE_FREE_NOT_EMPTY}, RULE_FREE_NOT_EMPTY, 0},
      {"flag neither 0 nor 1", [](channel_region* r) { poke(r->blocks[3].write_done, 2); },
       {RULE_FLAGS_ARE_BITS, RULE_WRITE_FLAGS_HELD}, RULE_FLAGS_ARE_BITS, 3},
      {"read_done on a free block", [](channel_region* r) { poke(r->blocks[100].read_done, 1); },
       {RULE_READ_FLAGS_HELD}, RULE_READ_FLAGS_HELD, 100},
      {"write_done on the committed block", [](channel_region* r) { poke(r->blocks[0].write_done, 1); },
       {RULE_WRITE_FLAGS_HELD}, RULE_WRITE_FLAGS_HELD, 0},
      {"reserved word set", [](channel_region* r) { r->blocks[511].reserved = 7; },
       {RULE_RESERVED_ZERO}, RULE_RESERVED_ZERO, 511},
      {"committed size too big", [](channel_region* r) { r->blocks[0].size = BLOCK_DATA_SIZE + 1; },
       {RULE_SIZES_FIT}, RULE_SIZES_FIT, 0},
      // A free block's size is the last writer's and is never read: anything goes.
      {"free block's size too big", [](channel_region* r) { r->blocks[200].size = 0xFFFFFFFFu; },
       {}, RULE_SIZES_FIT, -1},
  };
  for (const corruption& c : cases) {
    SCOPED_TRACE(c.what);
    auto region = std::make_unique<channel_region>();
    region_lay_out(region.get());
    c.corrupt(region.get());
    auto report = decode(region.get());
    EXPECT_EQ(broken_rules(*report), c.broken);
    EXPECT_EQ(report->consistent, c.broken.empty());
    EXPECT_EQ(report->rules[c.first].block, c.block);
    if (!c.broken.empty()) {
      EXPECT_NE(report->rules[c.first].detail[0], '\0');
    }
  }
}

// A head set back by another process (write_head to 0 under a running IPC) leaves blocks in
// the writer's arc that nobody holds: the writer takes the rest of the ring, its releases wait
// flagged behind them for ever, and both sides end asleep. Every other rule holds; this one
// The words beside the ring: an event's signal word is judged by the event's own rule (its waits
// refuse anything but 0 and 1 as corrupt), and the reader's resume word must name a block and an
// offset inside it.
TEST(InspectDecode, EventWordsAndTheResumeWordAreJudgedAsTheLibraryJudgesThem) {
  auto region = std::make_unique<channel_region>();
  region_lay_out(region.get());
  struct words_case {
    const char* what;
    bool signals_known;
    uint32_t filled, avail;
    bool page;
    uint32_t resume;
    rule_state events, resume_rule;
  };
  using ipc::detail::resume_word;
  const words_case cases[] = {
      {"nothing shown", false, 0, 0, false, 0, rule_state::unjudged, rule_state::unjudged},
      {"sound words, nothing taken yet", true, 1, 0, true, 0, rule_state::kept, rule_state::kept},
      {"a signal word of 5", true, 5, 0, true, 0, rule_state::broken, rule_state::kept},
      {"a signal word of 2 on avail", true, 0, 2, false, 0, rule_state::broken, rule_state::unjudged},
      {"resume inside a block", true, 0, 0, true, resume_word(17, 96), rule_state::kept, rule_state::kept},
      {"resume after a block given up", true, 0, 0, true, resume_word(3, ipc::detail::RESUME_SKIPPED),
       rule_state::kept, rule_state::kept},
      {"resume past a block's end", true, 0, 0, true, resume_word(3, 5000), rule_state::kept, rule_state::broken},
      {"resume outside the ring", true, 0, 0, true, resume_word(600, 0), rule_state::kept, rule_state::broken},
      {"resume word without its mark", true, 0, 0, true, 7, rule_state::kept, rule_state::broken},
  };
  for (const words_case& c : cases) {
    SCOPED_TRACE(c.what);
    region_words words;
    region_words_read(region.get(), &words);
    words.signals_known = c.signals_known;
    words.filled_signalled = c.filled;
    words.avail_signalled = c.avail;
    words.page_present = c.page;
    words.resume = c.resume;
    region_report report;
    region_decode(words, &report);
    EXPECT_EQ(report.rules[RULE_EVENTS_SOUND].state, c.events);
    EXPECT_EQ(report.rules[RULE_RESUME_IN_RING].state, c.resume_rule);
    EXPECT_EQ(report.consistent, c.events != rule_state::broken && c.resume_rule != rule_state::broken);
  }
}

// tells the ring that cannot move from one whose sides merely hold many blocks.
TEST(InspectDecode, BothSidesAsleepWithNothingToTakeIsARingThatCannotMove) {
  auto region = std::make_unique<channel_region>();
  region_lay_out(region.get());
  // Block 0 committed, 1 to 510 the writer's, 511 the last free one; the writer released
  // 300 to 510, which wait behind block 1.
  poke(region->control.write_head, 511);
  for (int32_t i = 300; i <= 510; ++i) {
    poke(region->blocks[i].write_done, 1);
  }
  struct sleepers_case {
    bool reader_asleep, writer_asleep;
    rule_state state;
  };
  for (const sleepers_case& c : {sleepers_case{true, true, rule_state::broken},
                                 sleepers_case{true, false, rule_state::kept},
                                 sleepers_case{false, true, rule_state::kept}}) {
    SCOPED_TRACE(testing::Message() << "reader asleep " << c.reader_asleep << ", writer asleep " << c.writer_asleep);
    auto report = decode(region.get(), c.reader_asleep, c.writer_asleep);
    EXPECT_EQ(arcs(*report), (std::vector<int32_t>{0, 1, 510, 1}));
    EXPECT_EQ(report->rules[RULE_NOT_BOTH_ASLEEP].state, c.state);
    EXPECT_EQ(report->consistent, c.state != rule_state::broken);
    EXPECT_EQ(broken_rules(*report).size(), c.state == rule_state::broken ? 1u : 0u);
  }
  auto report = decode(region.get(), true, true);
  EXPECT_EQ(report->rules[RULE_NOT_BOTH_ASLEEP].block, 1);
  EXPECT_STREQ(report->rules[RULE_NOT_BOTH_ASLEEP].detail,
               "both asleep: the reader holds 0 blocks, 0 released; the writer 510, 211 released, from block 1");

  // Sleepers not shown (Windows, or events that cannot be read): not judged.
  region_words words;
  region_words_read(region.get(), &words);
  region_report unknown;
  region_decode(words, &unknown);
  EXPECT_EQ(unknown.rules[RULE_NOT_BOTH_ASLEEP].state, rule_state::unjudged);
  EXPECT_TRUE(unknown.consistent);
}

TEST(InspectDecode, WhatTheBrokenRingCannotTellIsLeftUnjudged) {
  auto region = std::make_unique<channel_region>();
  region_lay_out(region.get());
  region->blocks[10].next = 20;
  poke(region->blocks[100].read_done, 1);
  auto report = decode(region.get());
  EXPECT_EQ(report->rules[RULE_CURSORS_IN_ORDER].state, rule_state::unjudged);
  EXPECT_EQ(report->rules[RULE_READ_FLAGS_HELD].state, rule_state::unjudged);
  EXPECT_EQ(report->arcs[0], -1);
  // Still listed, by index.
  EXPECT_EQ(reader_flagged(*report), (std::vector<int32_t>{100}));

  // Words read while the ring moved say nothing about flags and sizes.
  region_lay_out(region.get());
  poke(region->blocks[100].read_done, 1);
  region_words words;
  region_words_read(region.get(), &words);
  words.blocks_settled = false;
  region_decode(words, report.get());
  EXPECT_EQ(report->rules[RULE_READ_FLAGS_HELD].state, rule_state::unjudged);
  EXPECT_EQ(report->rules[RULE_SIZES_FIT].state, rule_state::unjudged);
  EXPECT_EQ(arcs(*report), (std::vector<int32_t>{0, 1, 0, 511}));
  EXPECT_TRUE(report->consistent);
}

// --- The command line ---

TEST(InspectOptions, BadUseIsRefusedWithAReason) {
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"-x", "IPC_0001_0001_0002"},
      {"--watch"},
      {"--watch", "0", "IPC_0001_0001_0002"},
      {"--watch=5000000", "IPC_0001_0001_0002"},
      {"--watch=abc", "IPC_0001_0001_0002"},
      {"--frames", "3", "IPC_0001_0001_0002"},
      {"--watch", "--frames", "IPC_0001_0001_0002"},
      {"IPC_0001_0001_0002", "IPC_0001_0001_0003"},
      {"--remove-dead", "--watch", "IPC_0001_0001_0002"},
  };
  for (const auto& args : cases) {
    std::vector<const char*> argv = {"ipc_inspect"};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(argv[1]);
    inspect_options options;
    std::string error;
    EXPECT_FALSE(options_parse(static_cast<int>(argv.size()), argv.data(), &options, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(InspectOptions, WatchTakesAnOptionalIntervalBeforeTheName) {
  struct parse_case {
    std::vector<const char*> args;
    bool watch;
    uint32_t interval_ms;
    uint32_t frames;
    bool json;
  };
  const parse_case cases[] = {
      {{"IPC_1_2_3"}, false, WATCH_DEFAULT_MS, 0, false},
      {{"--watch", "IPC_1_2_3"}, true, 1000, 0, false},
      {{"--watch", "250", "IPC_1_2_3"}, true, 250, 0, false},
      {{"IPC_1_2_3", "--watch=20", "--frames", "4", "--json"}, true, 20, 4, true},
  };
  for (const parse_case& c : cases) {
    std::vector<const char*> argv = {"ipc_inspect"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    inspect_options options;
    std::string error;
    ASSERT_TRUE(options_parse(static_cast<int>(argv.size()), argv.data(), &options, &error)) << error;
    EXPECT_STREQ(options.name, "IPC_1_2_3");
    EXPECT_EQ(options.watch, c.watch);
    EXPECT_EQ(options.interval_ms, c.interval_ms);
    EXPECT_EQ(options.frames, c.frames);
    EXPECT_EQ(options.json, c.json);
  }
}

// --- Runs against named channels ---

struct run_output {
  int status;
  std::string out;
  std::string err;
};

run_output run(std::vector<const char*> args) {
  args.insert(args.begin(), "ipc_inspect");
  run_output result{};
  inspect_options options;
  std::string error;
  if (!options_parse(static_cast<int>(args.size()), args.data(), &options, &error)) {
    result.status = EXIT_BAD_USE;
    result.err = error;
    return result;
  }
  inspect_sink sink{[&](const std::string& text) { result.out += text; },
                    [&](const std::string& text) { result.err += text; }};
  result.status = inspect_run(options, sink);
  return result;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A section laid out as a channel's region under a test's own base name.
struct named_region {
  char base[NAME_BUFFER_SIZE];
  os_handle section;
  channel_region* region;
};

void named_region_make(named_region* r, const char* tag) {
  unique_name(r->base, tag);
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, r->base, object_kind::section);
  r->section = section_create(name, REGION_SIZE);
  ASSERT_TRUE(handle_present(r->section)) << platform_error_text();
  r->region = static_cast<channel_region*>(view_map(r->section, REGION_SIZE));
  ASSERT_NE(r->region, nullptr);
  region_lay_out(r->region);
}

void named_region_drop(named_region* r) {
  view_unmap(r->region, REGION_SIZE);
  handle_close(r->section);
}

TEST(InspectRun, AConsistentRegionExitsZeroAndACorruptOneOneNamingTheRule) {
  named_region r{};
  named_region_make(&r, "inspected");
  run_output sound = run({r.base});
  EXPECT_EQ(sound.status, EXIT_CONSISTENT) << sound.out << sound.err;
  EXPECT_NE(sound.out.find("held by the reader 0, committed 1, held by the writer 0, free 511"), std::string::npos)
      << sound.out;
  EXPECT_NE(sound.out.find("verdict   consistent"), std::string::npos);

  r.region->blocks[42].reserved = 1;
  poke(r.region->blocks[77].write_done, 1);
  run_output corrupt = run({r.base});
  EXPECT_EQ(corrupt.status, EXIT_INCONSISTENT) << corrupt.out;
  EXPECT_NE(corrupt.out.find("BROKEN     reserved_zero       block 42: reserved is 1"), std::string::npos) << corrupt.out;
  EXPECT_NE(corrupt.out.find("BROKEN     write_flags_held    write_done set on block 77, which is free"),
            std::string::npos);
  EXPECT_NE(corrupt.out.find("INCONSISTENT: 2 rules broken"), std::string::npos);

  run_output json = run({"--json", r.base});
  EXPECT_EQ(json.status, EXIT_INCONSISTENT);
  EXPECT_EQ(count_of(json.out, "\n"), 1u);
  EXPECT_NE(json.out.find("\"consistent\":false"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("{\"rule\":\"reserved_zero\",\"state\":\"broken\",\"offenders\":1,\"block\":42,"),
            std::string::npos);
  EXPECT_NE(json.out.find("\"arcs\":{\"reader_held\":0,\"committed\":1,\"writer_held\":0,\"free\":511}"),
            std::string::npos);
  EXPECT_NE(json.out.find("\"flagged\":{\"reader\":[],\"writer\":[77]}"), std::string::npos);
  named_region_drop(&r);
}

TEST(InspectRun, BadNamesMissingChannelsAndShortSectionsAreToldApart) {
  run_output bad = run({"no/such"});
  EXPECT_EQ(bad.status, EXIT_BAD_USE);
  EXPECT_NE(bad.err.find("cannot name a channel"), std::string::npos) << bad.err;

  char missing[NAME_BUFFER_SIZE];
  unique_name(missing, "missing");
  run_output none = run({missing});
  EXPECT_EQ(none.status, EXIT_BAD_USE);
  EXPECT_NE(none.err.find(std::string("no channel named ") + missing), std::string::npos) << none.err;
  // Looking created nothing: the events a joiner would make are not there either.
  char name[NAME_BUFFER_SIZE];
  channel_object_name(name, missing, object_kind::filled_event);
  EXPECT_FALSE(handle_present(section_open_readonly(name)));
  uint32_t signalled = 0;
  uint32_t sleepers = 0;
  EXPECT_FALSE(event_peek(name, &signalled, &sleepers));

  char small[NAME_BUFFER_SIZE];
  unique_name(small, "small");
  channel_object_name(name, small, object_kind::section);
  os_handle section = section_create(name, 4096);
  ASSERT_TRUE(handle_present(section));
  run_output short_section = run({small});
  EXPECT_EQ(short_section.status, EXIT_INCONSISTENT);
  EXPECT_NE(short_section.err.find("cannot be mapped as a channel region"), std::string::npos) << short_section.err;
  handle_close(section);
}

TEST(InspectRun, WithoutANameListsOrSaysThatThisSystemCannot) {
  run_output listing = run({});
  if (named_objects_listable()) {
    EXPECT_EQ(listing.status, EXIT_CONSISTENT) << listing.err;
  } else {
    EXPECT_EQ(listing.status, EXIT_BAD_USE);
    EXPECT_NE(listing.err.find("name the channel"), std::string::npos) << listing.err;
    EXPECT_EQ(count_of(listing.err, "\n"), 1u);
  }
  EXPECT_EQ(run({"--help"}).status, EXIT_CONSISTENT);
}

TEST(InspectRun, WatchingAStillRingShowsEveryCursorStandingStill) {
  named_region r{};
  named_region_make(&r, "watched");
  run_output text = run({"--watch", "20", "--frames", "3", r.base});
  EXPECT_EQ(text.status, EXIT_CONSISTENT);
  EXPECT_EQ(count_of(text.out, "channel   "), 3u) << text.out;
  // No rates in the first frame, which comes at once; four still cursors in each later one.
  EXPECT_EQ(count_of(text.out, "/s STILL"), 8u) << text.out;

  run_output json = run({"--json", "--watch=20", "--frames", "3", r.base});
  EXPECT_EQ(count_of(json.out, "\n"), 3u);
  EXPECT_EQ(count_of(json.out, "\"rates\":null"), 1u) << json.out;
  EXPECT_EQ(count_of(json.out, "\"rates\":{\"read_tail\":0.0,\"read_head\":0.0,\"write_tail\":0.0,"
                               "\"write_head\":0.0,\"may_be_short\":false}"),
            2u)
      << json.out;
  named_region_drop(&r);
}

TEST(InspectWatch, TheCursorsOfAMovingRingMoveAndThoseOfAStillOneStandStill) {
  heap_ring ring;
  heap_ring_open(&ring);
  channel_endpoint* ep = &ring.endpoint;
  auto report = decode(ep->view);
  std::atomic<bool> stop{false};
  // Each pass moves all four cursors one block on: commit one, then retire the one before it.
  std::thread mover([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      client_release(client_acquire(ep), ep);
      server_release(server_acquire(ep), ep);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Followed until every cursor has been seen to move between looks near enough to count
  // every step, for as long as a loaded machine may keep the mover from running or starve the
  // looks: a look held off long enough for the mover to go most of the way round the ring is
  // rightly flagged as maybe short, and is taken again.
  cursor_rates rates{};
  auto all_moved = [&] {
    bool moved = rates.known;
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      moved = moved && rates.steps_per_second[k] > 0;
    }
    return moved;
  };
  for (int attempt = 0; attempt < 100 && !(all_moved() && !rates.may_be_short); ++attempt) {
    cursors_follow(ep->view, *report, 100, &rates);
  }
  stop.store(true, std::memory_order_relaxed);
  mover.join();
  EXPECT_TRUE(all_moved());
  EXPECT_FALSE(rates.may_be_short);

  // Stopped: not one step.
  cursors_follow(ep->view, *report, 50, &rates);
  ASSERT_TRUE(rates.known);
  for (int k = 0; k < CURSOR_COUNT; ++k) {
    EXPECT_EQ(rates.steps_per_second[k], 0.0);
  }
  heap_ring_close(&ring);
}

// --- The view is read-only, and the creator's life shows ---

constexpr int WRITE_FAULTED = 42;
constexpr int WRITE_WENT_THROUGH = 43;

extern "C" void exit_on_fault(int) { std::_Exit(WRITE_FAULTED); }

// Maps channel `base` as ipc_inspect does and tries to write through the view: exits
// WRITE_FAULTED when the write faults.
int peer_write_through_view(const char* base) {
  channel_view view{};
  if (channel_view_open(base, &view) != view_result::ok) {
    return 1;
  }
  std::signal(SIGSEGV, exit_on_fault);
  auto* writable = const_cast<channel_region*>(view.region);
  writable->blocks[5].reserved = 99;
  return WRITE_WENT_THROUGH;
}

const peer_role_registration write_through_view_role{"write_through_view", peer_write_through_view};

TEST(InspectView, AWriteThroughTheViewFaults) {
  named_region r{};
  named_region_make(&r, "readonly");
  peer_process* peer = peer_start("write_through_view", r.base);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer_wait(peer, 60000), WRITE_FAULTED);
  EXPECT_EQ(r.region->blocks[5].reserved, 0);
  named_region_drop(&r);
}


TEST(InspectRun, ALiveCreatorShowsAliveAndAKilledOneGone) {
  char note[NAME_BUFFER_SIZE];
  unique_name(note, "creator");
  peer_process* peer = peer_start("channel_creator", note);
  ASSERT_NE(peer, nullptr);
  std::string base;
  ASSERT_TRUE(wait_until([&] {
    base = read_note(note);
    return !base.empty();
  }, 60000));
  run_output live = run({base.c_str()});
  EXPECT_EQ(live.status, EXIT_CONSISTENT) << live.err;
  EXPECT_NE(live.out.find(", alive\n"), std::string::npos) << live.out;
  EXPECT_NE(run({"--json", base.c_str()}).out.find("\"creator_alive\":true"), std::string::npos);

  EXPECT_EQ(peer_wait(peer, 0), -1);  // killed
  run_output dead = run({base.c_str()});
  if (named_objects_listable()) {
    // The objects outlive their creator: the region is still there to decode.
    EXPECT_EQ(dead.status, EXIT_CONSISTENT) << dead.err;
    EXPECT_NE(dead.out.find(", gone\n"), std::string::npos) << dead.out;
  } else {
    // The section went with its creator's last handle.
    EXPECT_EQ(dead.status, EXIT_BAD_USE);
    EXPECT_NE(dead.err.find("no channel named"), std::string::npos) << dead.err;
  }
  remove_note(note);
}

}  // namespace
