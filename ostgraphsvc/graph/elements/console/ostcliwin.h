// OstCliWin: the graph's diagnostic console.
//
// A local process sends a short text command over the IPC port (subsystem
// "GraphCmd"); the control socket hands it on as a packet whose data is the
// command, and the console looks up the element concerned by its instance
// name, from its own context, and dumps that element's state into the service
// log, or with the prefix "filedump " appends it to "<temporary
// folder>/graphout.txt". Commands (exact, case-sensitive): "flows",
// "filterflows <filter>", "dns" (the flow element "agg"), "policies"
// ("ostpolicy"), "overlays" ("ostOverlay"), "routes" ("rt"), "snattcp",
// "snatudp", "snatfailudp" ("nat/iprw"), "snaticmp" ("nat/icmprw"),
// "flushflows" (writes "clear" to "agg"), and "wans", which does nothing.
// Only "flushflows" changes anything.
//
// Bounds: a command packet that is empty or longer than 128 bytes is refused;
// the command ends at its first NUL. Each text the console writes holds at
// most 64 MiB (past it whole lines are left out and counted; the flow element
// bounds its own file and JSON dumps alike), and graphout.txt is not appended
// to once it holds that much. The file is opened as OstrelUtils does for every
// dump: no links followed, 0600, only our own regular file with one name.
// The command's own lines (received, refused) are limited to 10 a second per
// line and element, with a count of those held back; a dump's output is not.
//
// Threads: runs on the packet-consumer thread, reading the other elements'
// state without locks, as their own handlers do.
#ifndef OSTGRAPHSVC_GRAPH_ELEMENTS_CONSOLE_OSTCLIWIN_H_
#define OSTGRAPHSVC_GRAPH_ELEMENTS_CONSOLE_OSTCLIWIN_H_

#include <cstddef>

#include "client/lib/cxLog/cxLog.h"
#include "graph/element.h"
#include "graph/string.h"

class OstCliWin : public Element {
 public:
  // Longest command packet.
  static constexpr int kMaxCommandLength = 128;
  // Texts of this many characters or more stay out of the log where the
  // console would write them whole (a filter dump, the rest of a split text).
  static constexpr int kLogTextMax = 2000;

  OstCliWin();

  const char* class_name() const override { return "OstCliWin"; }
  const char* port_count() const override { return "1/-"; }
  const char* processing() const override { return kPush; }
  int configure(Vector<String>&, ErrorHandler*) override { return 0; }

  // Takes ownership of `p`, whose data is the command.
  void push(int port, Packet* p) override;

  // Runs `command`, writing its output to `file_path`, or to the log when
  // that is empty. 0, or -1 when the command is unknown or its element or
  // handler is missing.
  int parse_and_execute(const String& command, const String& file_path);

  int dump_flows(const String& file_path);
  // `command` is the whole "filterflows ..." text; the filter starts at its
  // first blank (none: every flow).
  int dump_filter_flows(const String& command, const String& file_path);
  int dump_dns(const String& file_path);
  int dump_policies(const String& file_path);
  int dump_overlays(const String& file_path);
  int dump_routes(const String& file_path);
  int dump_snat_tcp(const String& file_path);
  int dump_snat_udp(const String& file_path);
  int dump_snat_icmp(const String& file_path);
  int dump_snat_udp_failures(const String& file_path);
  int flush_flows();

  // Tests: a smaller limit than 64 MiB for the console's own texts and for
  // graphout.txt (the flow element keeps its own).
  void set_dump_limit(size_t bytes) { dump_limit_ = bytes; }

 private:
  enum LogLine { kLineBadLength, kLineGot, kLineFiledump, kLineToExecute, kLineUnknown, kLogLines };

  Element* lookup(const char* name);
  // The element `name` as class `class_name`; null when missing or another
  // class.
  template <typename T>
  T* lookup_as(const char* name, const char* class_name) {
    Element* e = lookup(name);
    return e != nullptr ? static_cast<T*>(e->cast(class_name)) : nullptr;
  }
  // `text` cut at a line end to fit the dump limit, with the count of the
  // lines left out.
  String bounded(const String& text) const;
  // False, after a line, when the dump file is refused or already holds
  // the dump limit.
  bool file_usable(const String& file_path) const;
  int dump_snat_table(const char* tag, const char* element_name, const char* missing,
                      const char* handler_name, const char* heading, const String& file_path);

  cxLogLimiter limits_[kLogLines];
  size_t dump_limit_;
};

// Logs `text` line by line: while a newline other than its first character
// is left, the part before it goes out as one line and is dropped with its
// newline. What remains after the last such newline (if anything) is logged
// only when the text's length less the characters logged (newlines not
// counted) is below 2000.
void print_split_and_log(const String& text);

#endif  // OSTGRAPHSVC_GRAPH_ELEMENTS_CONSOLE_OSTCLIWIN_H_
