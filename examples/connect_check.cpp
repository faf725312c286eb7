// connect_check_cpp: connect_check.c through the C++ layer.
//
//   connect_check_cpp [--compress] [--ca-file FILE] <relay_url>
//
// nostr_ws::try_connect gives the connection or the report of why there is
// none; the output and the exit status are those of connect_check.
#include <nostr_websocket/nostr_ws.hpp>

#include <cstdio>
#include <string_view>

int main(int argc, char **argv) {
  nostr_ws::connect_options options;
  std::string_view url;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--compress") {
      options.compression = true;
    } else if (arg == "--ca-file" && i + 1 < argc) {
      options.ca_file = argv[++i];
    } else {
      url = arg;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s [--compress] [--ca-file FILE] <relay_url>\n", argv[0]);
    return 2;
  }

  nostr_ws::connect_result result = nostr_ws::try_connect(url, options);
  if (!result) {
    const nostr_ws::connect_error &why = result.error();
    std::printf("stage=%.*s system_error=%d resolver_error=%d http_status=%d verify_result=%ld text=%.*s\n",
                static_cast<int>(why.stage_name().size()), why.stage_name().data(), why.system_error(),
                why.resolver_error(), why.http_status(), why.verify_result(), static_cast<int>(why.text().size()),
                why.text().data());
    return 1;
  }
  std::printf("connected%s\n", result->is_compressed() ? " (compressed)" : "");
  return 0;
}
