/*
 * Builds the JSON by appending to one string, in output order. The string is the only state the
 * adders share: add_key looks at its last character to decide whether a comma is due, so an
 * object's opening brace has to be in place before its first key. Array elements have no key, so
 * the loops over them put in their own commas. Both listing_json and picture_json use add_page for
 * the extension page. Unknown pids, events, rates and arcs come out as null, so a script can tell
 * them from a real zero.
 */
#include "json.h"

#include <cstdio>

#include "channel/extension.h"

using namespace ipc;

namespace {

// Needs a non-null, NUL-terminated text. Bytes from 0x20 up, those above 0x7f included, pass
// through as they are apart from the quote and the backslash, so the output is UTF-8 only if the
// text was.
void add_string(std::string* out, const char* text) {
  *out += '"';
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, a byte such as 0xc3 would be negative and pass the test below for
    // control characters; unsigned, it is 195 and is kept.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      *out += escaped;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

// After an opening brace or bracket the key is the first and takes no comma; after anything else a
// value has just ended. So {"pid":7 gets a comma before the next key, and {"objects":{ does not.
void add_key(std::string* out, const char* key) {
  if (!out->empty() && out->back() != '{' && out->back() != '[') {
    *out += ',';
  }
  add_string(out, key);
  *out += ':';
}

void add_number(std::string* out, long long value) { *out += std::to_string(value); }

void add_bool(std::string* out, bool value) { *out += value ? "true" : "false"; }

void add_blocks(std::string* out, const int32_t* blocks, int32_t count) {
  *out += '[';
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) {
      *out += ',';
    }
    add_number(out, blocks[i]);
  }
  *out += ']';
}

void add_event(std::string* out, const char* key, const event_state& event) {
  add_key(out, key);
  if (!event.known) {
    *out += "null";
    return;
  }
  *out += '{';
  add_key(out, "signalled");
  add_number(out, event.signalled);
  add_key(out, "sleepers");
  add_number(out, event.sleepers);
  *out += '}';
}

// The extension page's words: null without a page.
void add_page(std::string* out, const page_state& page) {
  add_key(out, "page");
  if (!page.present) {
    *out += "null";
    return;
  }
  *out += '{';
  add_key(out, "laid_out");
  add_bool(out, page.laid_out);
  add_key(out, "version");
  add_number(out, page.version);
  add_key(out, "reader");
  *out += '{';
  add_key(out, "joins");
  add_number(out, page.joins[0]);
  add_key(out, "takeovers");
  // The first join takes over from nobody, so 3 joins are 2 takeovers. The test also keeps 0 joins
  // at 0: the count is unsigned, and 0 - 1 would wrap to 4294967295.
  add_number(out, page.joins[0] > 1 ? page.joins[0] - 1 : 0);
  add_key(out, "resume");
  // The RESUME_SET bit decides, not the place itself: block 0 at offset 0 is still written as a
  // place when the bit is set.
  if ((page.resume & ipc::detail::RESUME_SET) != 0) {
    *out += '{';
    add_key(out, "block");
    add_number(out, ipc::detail::resume_block(page.resume));
    add_key(out, "offset");
    add_number(out, ipc::detail::resume_offset(page.resume));
    *out += '}';
  } else {
    *out += "null";
  }
  add_key(out, "received");
  add_number(out, static_cast<long long>(page.received));
  add_key(out, "received_bytes");
  add_number(out, static_cast<long long>(page.received_bytes));
  add_key(out, "dropped_too_large");
  add_number(out, static_cast<long long>(page.too_large));
  add_key(out, "dropped_corrupt");
  add_number(out, static_cast<long long>(page.corrupt));
  add_key(out, "dropped_lost");
  add_number(out, static_cast<long long>(page.lost));
  *out += '}';
  add_key(out, "writer");
  *out += '{';
  add_key(out, "joins");
  add_number(out, page.joins[1]);
  add_key(out, "takeovers");
  add_number(out, page.joins[1] > 1 ? page.joins[1] - 1 : 0);
  add_key(out, "sent");
  add_number(out, static_cast<long long>(page.sent));
  add_key(out, "sent_bytes");
  add_number(out, static_cast<long long>(page.sent_bytes));
  add_key(out, "gave_up");
  add_number(out, static_cast<long long>(page.gave_up));
  *out += '}';
  *out += '}';
}

}  // namespace

std::string listing_json(const std::vector<channel_entry>& channels, const std::string& bridges) {
  std::string out = "{";
  add_key(&out, "channels");
  out += '[';
  for (size_t i = 0; i < channels.size(); ++i) {
    const channel_entry& entry = channels[i];
    // The element's comma is written here; the brace after it then keeps add_key from adding
    // another before "name".
    out += i == 0 ? "{" : ",{";
    add_key(&out, "name");
    add_string(&out, entry.name);
    add_key(&out, "pid");
    if (entry.pid != 0) {
      add_number(&out, entry.pid);
    } else {
      out += "null";
    }
    add_key(&out, "creator_alive");
    add_bool(&out, entry.creator_alive);
    add_key(&out, "objects");
    out += '{';
    // Complete means that every object is present, whether or not its size is known: a size of -1
    // leaves it true, a single null makes it false.
    bool complete = true;
    for (int object = 0; object < OBJECT_COUNT; ++object) {
      // The key without its leading underscore: "mem", "evt_avail", "evt_filled".
      add_key(&out, channel_object_suffix(static_cast<channel_object>(object)) + 1);
      if (entry.present[object] && entry.size_known[object]) {
        add_number(&out, static_cast<long long>(entry.size[object]));
      } else {
        out += entry.present[object] ? "-1" : "null";
      }
      complete = complete && entry.present[object];
    }
    out += '}';
    add_key(&out, "complete");
    add_bool(&out, complete);
    add_key(&out, "parties");
    out += '{';
    add_key(&out, "reader");
    add_bool(&out, entry.reader_alive);
    add_key(&out, "writer");
    add_bool(&out, entry.writer_alive);
    out += '}';
    add_page(&out, entry.page);
    out += '}';
  }
  out += ']';
  // Goes in unescaped, so it has to be well-formed JSON already.
  if (!bridges.empty()) {
    add_key(&out, "bridges");
    out += bridges;
  }
  out += "}\n";
  return out;
}

std::string picture_json(const channel_picture& picture) {
  const region_report& report = picture.report;
  std::string out = "{";
  add_key(&out, "name");
  add_string(&out, picture.name);
  add_key(&out, "pid");
  if (picture.pid_known) {
    add_number(&out, picture.pid);
  } else {
    out += "null";
  }
  add_key(&out, "creator_alive");
  add_bool(&out, picture.creator_alive);
  add_key(&out, "parties");
  out += '{';
  add_key(&out, "reader");
  add_string(&out, party_key(picture.reader));
  add_key(&out, "writer");
  add_string(&out, party_key(picture.writer));
  out += '}';

  add_key(&out, "cursors");
  out += '{';
  for (int k = 0; k < CURSOR_COUNT; ++k) {
    add_key(&out, cursor_key(static_cast<cursor_id>(k)));
    add_number(&out, report.cursors[k]);
  }
  out += '}';

  add_key(&out, "rates");
  if (picture.rates.known) {
    out += '{';
    for (int k = 0; k < CURSOR_COUNT; ++k) {
      add_key(&out, cursor_key(static_cast<cursor_id>(k)));
      char rate[32];
      // The decimal mark follows the C locale, and JSON accepts only a point; a program starts in
      // the "C" locale, which has one.
      std::snprintf(rate, sizeof rate, "%.1f", picture.rates.steps_per_second[k]);
      out += rate;
    }
    add_key(&out, "may_be_short");
    add_bool(&out, picture.rates.may_be_short);
    out += '}';
  } else {
    out += "null";
  }

  add_key(&out, "arcs");
  // The first arc speaks for all four: negative means that the ring could not be walked.
  if (report.arcs[0] < 0) {
    out += "null";
  } else {
    out += '{';
    for (int k = 0; k < ARC_COUNT; ++k) {
      add_key(&out, arc_key(static_cast<arc_id>(k)));
      add_number(&out, report.arcs[k]);
    }
    out += '}';
  }

  add_key(&out, "flagged");
  out += '{';
  add_key(&out, "reader");
  add_blocks(&out, report.reader_flagged, report.reader_flagged_count);
  add_key(&out, "writer");
  add_blocks(&out, report.writer_flagged, report.writer_flagged_count);
  out += '}';

  add_key(&out, "events");
  out += '{';
  add_event(&out, "filled", picture.filled);
  add_event(&out, "avail", picture.avail);
  out += '}';

  add_page(&out, picture.page);

  // When false, the rules on flags and sizes were left unjudged, and the flagged lists may not
  // match the cursors above.
  add_key(&out, "settled");
  add_bool(&out, report.blocks_settled);

  add_key(&out, "rules");
  out += '[';
  for (int rule = 0; rule < RULE_COUNT; ++rule) {
    const rule_verdict& verdict = report.rules[rule];
    out += rule == 0 ? "{" : ",{";
    add_key(&out, "rule");
    add_string(&out, ring_rule_key(static_cast<ring_rule>(rule)));
    add_key(&out, "state");
    add_string(&out, rule_state_key(verdict.state));
    add_key(&out, "offenders");
    add_number(&out, verdict.offenders);
    add_key(&out, "block");
    add_number(&out, verdict.block);
    add_key(&out, "detail");
    add_string(&out, verdict.detail);
    out += '}';
  }
  out += ']';
  // An unjudged rule does not make this false; only a broken one does.
  add_key(&out, "consistent");
  add_bool(&out, report.consistent);
  add_key(&out, "wedged");
  // One value for two flags: when both sides are gone holding blocks, only the writer is named.
  out += picture.wedged.writer_gone_holding   ? "\"writer_gone_holding\""
         : picture.wedged.reader_gone_holding ? "\"reader_gone_holding\""
                                              : "null";
  // The line's end marks the end of a frame for a script that watches; a newline inside a string
  // was escaped by add_string.
  out += "}\n";
  return out;
}
