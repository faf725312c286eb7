// Fuzz target: relay message text classified in place by
// nostr_parse_relay_view, against cJSON.
//
// The whole input is the text (NUL bytes included). The view must accept it
// exactly when cJSON parses it as one array led by a string and the text
// keeps to RFC 8259 where cJSON is lenient (checked here by a small lexer:
// whitespace, raw control characters in strings, number forms, UTF-8), and
// no deeper than the view's bound. When it does, the type, the element
// count and every part must be what the tree says: cJSON's strings compared
// with the view's spans unescaped, the event span parsed again, the OK and
// COUNT fields, the prefix read from cJSON's string by the rule the header
// states. Every span lies inside the text; every string span unescapes into
// len + 1 bytes. A refused text leaves the view cleared.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tests/support/json.h"

namespace {

using fuzzsupport::check;
using testsupport::Json;

// ---- Where cJSON is more lenient than RFC 8259

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) {
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (d & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whole.
bool number_form(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
    }
    return i > from;
  };
  if (i < t.size() && t[i] == '-') {
    ++i;
  }
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == t.size();
}

// The tokens cJSON accepted, looked at with RFC 8259's eyes.
bool lexically_strict(std::string_view s) {
  if (!utf8_valid(s)) {
    return false;
  }
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (static_cast<unsigned char>(s[i]) < 0x20) {
          return false;
        }
        if (s[i] == '\\') {
          ++i;
          // cJSON reads a \u escape without four hex digits as U+0000.
          if (i < s.size() && s[i] == 'u' &&
              (i + 4 >= s.size() || strspn(std::string(s.substr(i + 1, 4)).c_str(), "0123456789abcdefABCDEF") != 4)) {
            return false;
          }
        }
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t from = i;
      while (i < s.size() && strchr("0123456789+-.eE", s[i]) != nullptr && s[i] != '\0') {
        ++i;
      }
      if (!number_form(s.substr(from, i - from))) {
        return false;
      }
    } else if (c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

int depth_of(const cJSON *item) {
  if (!cJSON_IsArray(item) && !cJSON_IsObject(item)) {
    return 0;
  }
  int deepest = 0;
  for (const cJSON *child = item->child; child != nullptr; child = child->next) {
    deepest = std::max(deepest, depth_of(child));
  }
  return deepest + 1;
}

// ---- The parts

std::string_view part(nostr_relay_span_t span) {
  return {span.data != nullptr ? span.data : "", span.len};
}

// The span decoded; it must decode into len + 1 bytes.
std::string decoded(nostr_relay_span_t span) {
  std::string out(span.len + 1, '\0');
  const int n = nostr_relay_unescape(span.data, span.len, out.data(), out.size());
  check(n >= 0 && static_cast<size_t>(n) <= span.len, "a string span unescapes into len + 1 bytes", n);
  out.resize(static_cast<size_t>(n));
  return out;
}

void expect_string(nostr_relay_span_t span, const cJSON *item, const char *what) {
  check(span.data != nullptr && cJSON_IsString(item), what);
  check(decoded(span) == item->valuestring, what);
}

void expect_absent(nostr_relay_span_t span, const char *what) {
  check(span.data == nullptr && span.len == 0, what);
}

struct Prefix {
  int value = NOSTR_RELAY_PREFIX_NONE;
  std::string word;
  std::string rest;
};

// The header's rule, on the decoded message.
Prefix prefix_of(const std::string &message) {
  Prefix p;
  p.rest = message;
  const size_t colon = message.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 32) {
    return p;
  }
  for (size_t i = 0; i < colon; ++i) {
    const char c = message[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return p;
    }
  }
  p.word = message.substr(0, colon);
  size_t rest = colon + 1;
  while (rest < message.size() && message[rest] == ' ') {
    ++rest;
  }
  p.rest = message.substr(rest);
  const char *const words[] = {"duplicate",  "pow",  "blocked", "rate-limited", "invalid",
                               "restricted", "mute", "error",   "auth-required"};
  p.value = NOSTR_RELAY_PREFIX_OTHER;
  for (size_t i = 0; i < std::size(words); ++i) {
    if (p.word == words[i]) {
      p.value = static_cast<int>(i) + 1;
    }
  }
  return p;
}

void expect_message(const nostr_relay_view_t &view, const cJSON *item) {
  expect_string(view.message, item, "message");
  const Prefix p = prefix_of(item->valuestring);
  check(view.prefix == p.value, "prefix", view.prefix);
  if (p.value == NOSTR_RELAY_PREFIX_NONE) {
    expect_absent(view.prefix_word, "no prefix word");
  } else {
    check(decoded(view.prefix_word) == p.word, "prefix word");
  }
  check(decoded(view.rest) == p.rest, "rest of the message");
}

bool is_event_id(const cJSON *item) {
  if (!cJSON_IsString(item) || strlen(item->valuestring) != 64) {
    return false;
  }
  return strspn(item->valuestring, "0123456789abcdef") == 64;
}

bool all_strings(const cJSON *array, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!cJSON_IsString(cJSON_GetArrayItem(array, i))) {
      return false;
    }
  }
  return true;
}

// The message's form as the tree shows it; -1 when it has none to check
// here (a COUNT whose count a tree cannot judge, see below).
int expected_type(const cJSON *array, const std::string &word) {
  const int n = cJSON_GetArraySize(array);
  auto item = [&](int i) { return cJSON_GetArrayItem(array, i); };
  struct Form {
    const char *word;
    int type;
    bool fits;
  };
  const Form forms[] = {
      {"EVENT", NOSTR_RELAY_MSG_EVENT, n == 3 && all_strings(array, 1, 2) && cJSON_IsObject(item(2))},
      {"OK", NOSTR_RELAY_MSG_OK, n == 4 && is_event_id(item(1)) && cJSON_IsBool(item(2)) && cJSON_IsString(item(3))},
      {"EOSE", NOSTR_RELAY_MSG_EOSE, n == 2 && all_strings(array, 1, 2)},
      {"CLOSED", NOSTR_RELAY_MSG_CLOSED, n == 3 && all_strings(array, 1, 3)},
      {"NOTICE", NOSTR_RELAY_MSG_NOTICE, n == 2 && all_strings(array, 1, 2)},
      {"AUTH", NOSTR_RELAY_MSG_AUTH, n == 2 && all_strings(array, 1, 2)},
      {"COUNT", NOSTR_RELAY_MSG_COUNT, n == 3 && all_strings(array, 1, 2) && cJSON_IsObject(item(2))},
      {"NEG-MSG", NOSTR_RELAY_MSG_NEG_MSG, n == 3 && all_strings(array, 1, 3)},
      {"NEG-ERR", NOSTR_RELAY_MSG_NEG_ERR, n == 3 && all_strings(array, 1, 3)},
  };
  for (const Form &form : forms) {
    if (word == form.word) {
      if (!form.fits) {
        return NOSTR_RELAY_MSG_INVALID;
      }
      if (form.type != NOSTR_RELAY_MSG_COUNT) {
        return form.type;
      }
      // A tree shows the count's value, not how it was written: 1.0, 1e0
      // and 1 look alike, and the view takes only the last. So a count the
      // tree refuses must be refused, and one it takes may be either.
      const cJSON *count = cJSON_GetObjectItemCaseSensitive(item(2), "count");
      const cJSON *approximate = cJSON_GetObjectItemCaseSensitive(item(2), "approximate");
      const bool count_ok = cJSON_IsNumber(count) && count->valuedouble >= 0 &&
                            std::floor(count->valuedouble) == count->valuedouble &&
                            count->valuedouble <= 18446744073709551616.0;
      const bool approximate_ok = approximate == nullptr || cJSON_IsBool(approximate);
      return count_ok && approximate_ok ? -1 : NOSTR_RELAY_MSG_INVALID;
    }
  }
  return NOSTR_RELAY_MSG_UNKNOWN;
}

void expect_parts(const nostr_relay_view_t &view, const cJSON *array) {
  auto item = [&](int i) { return cJSON_GetArrayItem(array, i); };
  switch (view.type) {
    case NOSTR_RELAY_MSG_EVENT: {
      expect_string(view.subscription_id, item(1), "EVENT subscription id");
      const std::string event(part(view.event));
      const Json again(cJSON_ParseWithOpts(event.c_str(), nullptr, 1));
      check(again != nullptr && event.front() == '{' && event.back() == '}', "the event span is the object alone");
      char *a = cJSON_PrintUnformatted(again.get());
      char *b = cJSON_PrintUnformatted(item(2));
      check(a != nullptr && b != nullptr && strcmp(a, b) == 0, "the event span holds the tree's object");
      free(a);
      free(b);
      break;
    }
    case NOSTR_RELAY_MSG_OK:
      expect_string(view.event_id, item(1), "OK event id");
      check(view.accepted == (cJSON_IsTrue(item(2)) ? 1 : 0), "OK accepted");
      expect_message(view, item(3));
      break;
    case NOSTR_RELAY_MSG_EOSE:
      expect_string(view.subscription_id, item(1), "EOSE subscription id");
      break;
    case NOSTR_RELAY_MSG_CLOSED:
      expect_string(view.subscription_id, item(1), "CLOSED subscription id");
      expect_message(view, item(2));
      break;
    case NOSTR_RELAY_MSG_NOTICE:
      expect_message(view, item(1));
      break;
    case NOSTR_RELAY_MSG_AUTH:
      expect_string(view.challenge, item(1), "AUTH challenge");
      break;
    case NOSTR_RELAY_MSG_COUNT: {
      expect_string(view.subscription_id, item(1), "COUNT subscription id");
      const cJSON *count = cJSON_GetObjectItemCaseSensitive(item(2), "count");
      check(static_cast<double>(view.count) == count->valuedouble, "COUNT count");
      check(view.approximate == (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item(2), "approximate")) ? 1 : 0),
            "COUNT approximate");
      break;
    }
    case NOSTR_RELAY_MSG_NEG_MSG:
      expect_string(view.subscription_id, item(1), "NEG-MSG subscription id");
      expect_string(view.payload, item(2), "NEG-MSG payload");
      break;
    case NOSTR_RELAY_MSG_NEG_ERR:
      expect_string(view.subscription_id, item(1), "NEG-ERR subscription id");
      expect_string(view.reason, item(2), "NEG-ERR reason");
      break;
    default:
      expect_absent(view.subscription_id, "no parts for an unknown or invalid message");
      break;
  }
}

void expect_inside(const nostr_relay_view_t &view, const char *text, size_t size) {
  const nostr_relay_span_t spans[] = {view.name,    view.subscription_id, view.event, view.event_id,
                                      view.message, view.prefix_word,     view.rest,  view.challenge,
                                      view.payload, view.reason};
  for (const nostr_relay_span_t &s : spans) {
    check(s.data == nullptr || (s.data >= text && s.data + s.len <= text + size), "a span inside the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly the input's bytes, so that reading past them is seen.
  const std::string text(reinterpret_cast<const char *>(data), size);
  nostr_relay_view_t view;
  memset(&view, 0xA5, sizeof view);
  view.size = sizeof view;
  const int result = nostr_parse_relay_view(text.data(), text.size(), &view);

  const Json tree(cJSON_ParseWithOpts(text.c_str(), nullptr, 1));
  const bool relay_message = text.find('\0') == std::string::npos && cJSON_IsArray(tree.get()) &&
                             cJSON_IsString(cJSON_GetArrayItem(tree.get(), 0)) && lexically_strict(text) &&
                             depth_of(tree.get()) <= NOSTR_RELAY_VIEW_MAX_DEPTH;
  check(relay_message == (result == 0), "accepted exactly when the text is one array led by a string", result);
  if (result != 0) {
    nostr_relay_view_t cleared;
    memset(&cleared, 0, sizeof cleared);
    cleared.size = sizeof cleared;
    check(result == NOSTR_WS_ERR_PROTOCOL && memcmp(&view, &cleared, sizeof view) == 0, "refused: view cleared",
          result);
    return 0;
  }
  expect_inside(view, text.data(), text.size());
  check(view.elements == static_cast<size_t>(cJSON_GetArraySize(tree.get())), "element count");
  const cJSON *head = cJSON_GetArrayItem(tree.get(), 0);
  // cJSON's strings end at an escaped NUL; the view's decoding keeps it.
  // Where one could be, only the agreement above is checked.
  if (text.find("\\u0000") != std::string::npos) {
    return 0;
  }
  expect_string(view.name, head, "type word");
  const int type = expected_type(tree.get(), head->valuestring);
  if (type == -1) {
    check(view.type == NOSTR_RELAY_MSG_COUNT || view.type == NOSTR_RELAY_MSG_INVALID, "COUNT or invalid", view.type);
  } else {
    check(view.type == type, "type", view.type);
  }
  expect_parts(view, tree.get());
  return 0;
}
