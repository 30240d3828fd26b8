/*
 * Receives a text command as a packet, checks its length, cuts it at its first NUL and, after a
 * "filedump " prefix, picks a file in the temporary folder that must be usable before anything
 * runs. parse_and_execute then matches the command exactly and calls one dump method. Each dump
 * method finds its element through the router by instance name and writes that element's text to
 * the log or appends it to the file. Texts the console builds pass through bounded, which, like
 * file_usable, keeps to dump_limit_. limits_ throttles the command's own log lines separately for
 * each LogLine value.
 */
#include "ostgraphsvc/graph/elements/console/ostcliwin.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "graph/error_handler.h"
#include "graph/handler.h"
#include "graph/json.h"
#include "graph/ostrel_utils.h"
#include "graph/packet.h"
#include "graph/router.h"
#include "graph/router_log.h"
#include "graph/string_builder.h"
#include "ostgraphsvc/graph/elements/analysis/aggregate_ip_flows.h"
#include "ostgraphsvc/graph/elements/overlay/ostrel_overlay.h"
#include "ostgraphsvc/graph/elements/policy/ost_policy.h"
#include "ostgraphsvc/graph/elements/route/ostrel_route_table.h"

namespace {

constexpr char kFileName[] = "/graphout.txt";
constexpr char kFiledump[] = "filedump";
// sizeof counts the terminating NUL, so the length is 8, the characters of "filedump" alone.
constexpr int kFiledumpLength = sizeof kFiledump - 1;
constexpr char kFilterFlows[] = "filterflows";
constexpr int kFilterFlowsLength = sizeof kFilterFlows - 1;
constexpr char kUnderline[] = "=================\n";
constexpr char kLeftOut[] = "%u records left out (dump limit 64 MiB)\n";
// Room for the left-out line at the end of a cut text.
constexpr size_t kLeftOutRoom = 64;

constexpr char kFlowsMissing[] = "AggregatorIP element not found-1";
constexpr char kIprwMissing[] = "iprw element not found-1";
constexpr char kIprw[] = "nat/iprw";
constexpr char kIcmprw[] = "nat/icmprw";

#define CLI_LOG(tag, ...) log_syslog_level(6, (tag), __FILE__, __LINE__, __VA_ARGS__)

bool starts_with(const String& s, const char* prefix, int length) {
  // The length check comes first, so memcmp never reads past the end of `s`.
  return s.length() >= length && std::memcmp(s.data(), prefix, static_cast<size_t>(length)) == 0;
}

// The flow element's filter messages into the log, without their level mark.
class FilterLogHandler : public ErrorHandler {
 public:
  void* emit(const String& line, void* user_data, bool) override {
    const char* text = skip_annotations(line.begin(), line.end());
    // The precision argument bounds the print to the line's end instead of relying on a
    // terminator.
    CLI_LOG("OstCliWin::dump_filter_flows", "%.*s", static_cast<int>(line.end() - text), text);
    return user_data;
  }
};

}  // namespace

void print_split_and_log(const String& text) {
  const char* rest = text.data();
  int left = text.length();
  int logged = 0;
  for (;;) {
    // The search starts one past `rest`, so for "ab\ncd" it finds index 2: "ab" is logged, and
    // `rest` moves to "cd" with `left` at 2.
    const void* found =
        left > 1 ? std::memchr(rest + 1, '\n', static_cast<size_t>(left - 1)) : nullptr;
    if (found == nullptr) break;
    const int n = static_cast<int>(static_cast<const char*>(found) - rest);
    CLI_LOG("print_split_and_log", "%.*s", n, rest);
    logged += n;
    rest += n + 1;
    left -= n + 1;
  }
  // For "ab\ncd", `logged` is 2 and 5 - 2 = 3 is below 2000, so "cd" is logged. When the text ends
  // in a newline, `left` reaches 0 and nothing more is written.
  if (left > 0 && text.length() - logged < OstCliWin::kLogTextMax)
    CLI_LOG("print_split_and_log", "%.*s", left, rest);
}

// The console's texts and graphout.txt start with the flow element's own limit, and set_dump_limit
// can lower it.
OstCliWin::OstCliWin() : dump_limit_(AggregateIPFlows::kDumpLimit) {}

void OstCliWin::push(int, Packet* p) {
  constexpr char kTag[] = "OstCliWin::push";
  const int length = static_cast<int>(p->length());
  // Every return path releases `p`, since push owns it.
  if (length == 0 || length > kMaxCommandLength) {
    log_syslog_level_limited(&limits_[kLineBadLength], 6, kTag, __FILE__, __LINE__,
                             "Unknown command len:%d", length);
    p->release();
    return;
  }
  const char* data = reinterpret_cast<const char*>(p->data());
  // strnlen stops at the packet's end when the data has no NUL. A packet "flows\0xx" of length 8
  // gives the command "flows".
  String command(data, static_cast<int>(strnlen(data, static_cast<size_t>(length))));
  // The command comes from another process: its bytes are shown printable.
  log_syslog_level_limited(&limits_[kLineGot], 6, kTag, __FILE__, __LINE__, "Got command %s len:%d",
                           command.printable().c_str(), length);

  String file_path;
  if (starts_with(command, kFiledump, kFiledumpLength)) {
    log_syslog_level_limited(&limits_[kLineFiledump], 6, kTag, __FILE__, __LINE__,
                             "Filedump command %s len:%d", command.printable().c_str(), length);
    // With no blank, as in "filedumproutes", the text goes on whole with an empty path, so it is
    // later matched as is and reported as unknown.
    const int blank = command.find_left(' ');
    if (blank >= 0) {
      // Drops the prefix and its blank: "filedump routes" becomes "routes".
      command = command.substring(blank + 1);
      String folder;
      // Without the temporary folder there is nowhere safe to write: the
      // command is dropped rather than dumped at "/graphout.txt".
      if (!OstrelUtils::ostwinutls_get_temppath(&folder)) {
        p->release();
        return;
      }
      file_path = folder + kFileName;
      log_syslog_level_limited(&limits_[kLineToExecute], 6, kTag, __FILE__, __LINE__,
                               "command to execute %s len:%d and file dump to %s",
                               command.printable().c_str(), command.length(),
                               file_path.printable().c_str());
      if (!file_usable(file_path)) {
        p->release();
        return;
      }
    }
  }
  // The result is not checked here because every failing path in parse_and_execute logs its own
  // line.
  parse_and_execute(command, file_path);
  p->release();
}

// Names are compared whole. Only "filterflows" is a prefix test, so any text starting with it,
// with or without a blank, reaches dump_filter_flows.
int OstCliWin::parse_and_execute(const String& command, const String& file_path) {
  if (command == "flows") return dump_flows(file_path);
  if (command == "policies") return dump_policies(file_path);
  if (command == "wans") return 0;
  if (command == "overlays") return dump_overlays(file_path);
  if (command == "routes") return dump_routes(file_path);
  if (command == "snattcp") return dump_snat_tcp(file_path);
  if (command == "snatudp") return dump_snat_udp(file_path);
  if (command == "snaticmp") return dump_snat_icmp(file_path);
  if (command == "snatfailudp") return dump_snat_udp_failures(file_path);
  if (command == "dns") return dump_dns(file_path);
  if (command == "flushflows") return flush_flows();
  if (starts_with(command, kFilterFlows, kFilterFlowsLength))
    return dump_filter_flows(command, file_path);
  log_syslog_level_limited(&limits_[kLineUnknown], 6, "OstCliWin::parse_and_execute", __FILE__,
                           __LINE__, "UNKNOWN COMMAND - IGNORE");
  return -1;
}

int OstCliWin::dump_flows(const String& file_path) {
  // The flow element writes its tables to `file_path` or the log itself. `text` is only its
  // working space and is not read here afterwards.
  auto* agg = lookup_as<AggregateIPFlows>("agg", "AggregateIPFlows");
  if (agg == nullptr) {
    CLI_LOG("OstCliWin::dump_flows", "%s", kFlowsMissing);
    return -1;
  }
  StringBuilder text;
  agg->dump_flow_tables(text, file_path);
  return 0;
}

int OstCliWin::dump_filter_flows(const String& command, const String& file_path) {
  constexpr char kTag[] = "OstCliWin::dump_filter_flows";
  auto* agg = lookup_as<AggregateIPFlows>("agg", "AggregateIPFlows");
  if (agg == nullptr) {
    CLI_LOG(kTag, "%s", kFlowsMissing);
    return -1;
  }
  const int blank = command.find_left(' ');
  String value = blank >= 0 ? command.substring(blank) : String();
  FilterLogHandler errh;
  // `value` carries the filter in and, as the log call below shows, the dump out. Filter messages
  // go to FilterLogHandler.
  if (AggregateIPFlows::dump_filter_handler(Handler::kOpRead, value, agg, nullptr, &errh) < 0)
    return -1;
  // Only the log case is capped at kLogTextMax. A file gets the text whole, and this text does not
  // pass through bounded.
  if (file_path.empty() && value.length() >= kLogTextMax) {
    CLI_LOG(kTag, "too large to dump the filter flows in the console log");
    return 0;
  }
  OstrelUtils::ostwinutls_log(file_path, value);
  return 0;
}

int OstCliWin::dump_dns(const String& file_path) {
  auto* agg = lookup_as<AggregateIPFlows>("agg", "AggregateIPFlows");
  if (agg == nullptr) {
    CLI_LOG("OstCliWin::dump_dns", "%s", kFlowsMissing);
    return -1;
  }
  String text;
  Json array;
  // dns_cache_to_json fills `text`, which is what gets written. `array` is not read afterwards.
  agg->dns_cache_to_json(text, array);
  OstrelUtils::ostwinutls_log(file_path, text);
  return 0;
}

int OstCliWin::dump_policies(const String& file_path) {
  auto* policy = lookup_as<OstPolicy>("ostpolicy", "OstPolicy");
  if (policy == nullptr) {
    CLI_LOG("OstCliWin::dump_policies", "ostpolicy element not found-1");
    return -1;
  }
  // ostwinutls_log receives the text already cut to dump_limit_, so a huge policy table ends with
  // a count of the lines left out.
  OstrelUtils::ostwinutls_log(file_path, bounded(policy->policy_dump()));
  return 0;
}

int OstCliWin::dump_overlays(const String& file_path) {
  auto* overlay = lookup_as<OstrelOverlay>("ostOverlay", "OstrelOverlay");
  if (overlay == nullptr) {
    CLI_LOG("OstCliWin::dump_overlays", "ostOverlay element not found-1");
    return -1;
  }
  OstrelUtils::ostwinutls_log(file_path, bounded(overlay->list_overlays()));
  return 0;
}

int OstCliWin::dump_routes(const String& file_path) {
  auto* rt = lookup_as<OstrelRouteTable>("rt", "OstrelRouteTable");
  if (rt == nullptr) {
    CLI_LOG("OstCliWin::dump_routes", "rt element not found-1");
    return -1;
  }
  OstrelUtils::ostwinutls_log(file_path, bounded(rt->dump_routes()));
  return 0;
}

int OstCliWin::dump_snat_tcp(const String& file_path) {
  return dump_snat_table("OstCliWin::dump_snat_tcp", kIprw, kIprwMissing, "tcp_table",
                         "\nSNAT TCP Mappings\n", file_path);
}

int OstCliWin::dump_snat_udp(const String& file_path) {
  return dump_snat_table("OstCliWin::dump_snat_udp", kIprw, kIprwMissing, "udp_table",
                         "\nSNAT UDP Mappings\n", file_path);
}

int OstCliWin::dump_snat_icmp(const String& file_path) {
  return dump_snat_table("OstCliWin::dump_snat_icmp", kIcmprw, "icmprw element not found-1",
                         "table", "\nSNAT ICMP Mappings\n", file_path);
}

int OstCliWin::dump_snat_table(const char* tag, const char* element_name, const char* missing,
                               const char* handler_name, const char* heading,
                               const String& file_path) {
  Element* rw = lookup(element_name);
  if (rw == nullptr) {
    CLI_LOG(tag, "%s", missing);
    return -1;
  }
  // The handler must exist and be readable, otherwise the dump stops with -1 before anything is
  // written.
  const Handler* h = Router::find_handler(rw, String(handler_name));
  if (h == nullptr || !h->readable()) {
    CLI_LOG(tag, "SNAT handler %s not found on %s", handler_name, element_name);
    return -1;
  }
  const String title = String(heading) + kUnderline;
  const String result = bounded(h->invoke_read(rw, String()));
  if (file_path.empty()) {
    CLI_LOG(tag, "%s", title.c_str());
    // The log gets the heading as one line and then the table line by line, so that a long table
    // is not logged as one huge line.
    print_split_and_log(result);
    return 0;
  }
  // The table is appended only when the heading was written, so a refused file gets neither part.
  // The result is 0 either way.
  if (OstrelUtils::ostwinutls_write_txt2file(file_path, title.c_str()) >= 0)
    OstrelUtils::ostwinutls_write_txt2file(file_path, result.c_str());
  return 0;
}

int OstCliWin::dump_snat_udp_failures(const String& file_path) {
  constexpr char kTag[] = "OstCliWin::dump_snat_udp_failures";
  constexpr char kHandler[] = "mapping_failures";
  Element* rw = lookup(kIprw);
  if (rw == nullptr) {
    CLI_LOG(kTag, "%s", kIprwMissing);
    return -1;
  }
  // This heading is logged before the handler check, so it appears even when the dump then fails.
  CLI_LOG(kTag, "SNAT UDP Failures:");
  const Handler* h = Router::find_handler(rw, String(kHandler));
  if (h == nullptr || !h->readable()) {
    CLI_LOG(kTag, "SNAT handler %s not found on %s", kHandler, kIprw);
    return -1;
  }
  const String result = bounded(h->invoke_read(rw, String()));
  if (file_path.empty()) {
    // Unlike the tables, the failures go to the log as one line, unsplit.
    CLI_LOG(kTag, "Failures:%s", result.c_str());
    return 0;
  }
  if (OstrelUtils::ostwinutls_write_txt2file(file_path, "SNAT UDP Failures:") >= 0)
    OstrelUtils::ostwinutls_write_txt2file(file_path, result.c_str());
  return 0;
}

int OstCliWin::flush_flows() {
  // A plain lookup with no class check: any element named "agg" that has a "clear" handler is
  // cleared.
  Element* agg = lookup("agg");
  if (agg == nullptr) {
    CLI_LOG("OstCliWin::flush_flows", "agg element not found-1");
    return -1;
  }
  const Handler* h = Router::find_handler(agg, String("clear"));
  // A missing handler shows as a null pointer in this line, and the method still returns 0.
  CLI_LOG("OstCliWin::flush_flows", "Clear flows %p", static_cast<const void*>(h));
  if (h != nullptr) h->invoke_write(String("clear"), agg, nullptr);
  return 0;
}

Element* OstCliWin::lookup(const char* name) {
  Router* r = router();
  // Names resolve with this element as context. Without a router every lookup yields null.
  return r != nullptr ? r->find_element(String(name), this) : nullptr;
}

String OstCliWin::bounded(const String& text) const {
  const size_t length = static_cast<size_t>(text.length());
  if (length <= dump_limit_) return text;
  // Example: limit 100 and fifteen 10-byte lines (150 bytes) give room 36. The cut moves back to
  // 30, just after the third line's newline. The lines ending at 39 through 149 make 12 left out.
  const size_t room = dump_limit_ > kLeftOutRoom ? dump_limit_ - kLeftOutRoom : 0;
  // Whole lines only: cut after the last line end that fits.
  size_t cut = room;
  while (cut > 0 && text.data()[cut - 1] != '\n') --cut;
  unsigned left_out = 0;
  for (size_t i = cut; i < length; ++i) {
    // A last line without a newline is counted once through the end test, and one ending in a
    // newline is not counted twice.
    if (text.data()[i] == '\n' || i + 1 == length) ++left_out;
  }
  StringBuilder out;
  out.append(text.data(), static_cast<int>(cut));
  // The note is printed with at most kLeftOutRoom characters, the room kept free for it.
  out.append_printf(static_cast<int>(kLeftOutRoom), kLeftOut, left_out);
  return out.take_string();
}

bool OstCliWin::file_usable(const String& file_path) const {
  // An empty append makes the file if need be and checks it once, so that a
  // refused name costs one line rather than one per piece of a dump.
  if (OstrelUtils::ostwinutls_write_txt2file(file_path, nullptr) < 0) return false;
  struct stat st;
  // A failed lstat lets the dump go ahead. Only a file whose reported size is at or above
  // dump_limit_ is refused.
  if (::lstat(file_path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) < dump_limit_)
    return true;
  CLI_LOG("OstCliWin::file_usable",
          "%s already holds %lld bytes (dump limit 64 MiB): remove it for further dumps",
          file_path.printable().c_str(), static_cast<long long>(st.st_size));
  return false;
}
