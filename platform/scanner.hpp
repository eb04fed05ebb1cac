#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"

namespace tovrel::platform {

// What the system's malware scanner said of one file.
struct ScanAnswer {
  enum class Kind {
    clean,        // it found nothing it knows
    found,        // `text` is what it found ("Win.Trojan.Agent-1")
    too_big,      // over the scanner's limits: not scanned, so not clean
    failed,       // it could not scan this file; `text` says why
    unreachable,  // the scanner could not be asked; `text` says why
    gone,         // the file is no longer there to be scanned
  };
  Kind kind = Kind::unreachable;
  std::string text;
  // Over the scanner's limits (too_big): its limit, in bytes.
  std::uint64_t limit = 0;
  // Whether the scanner itself answered (not: the file could not be opened,
  // or was not sent for its size).
  bool reached = false;
};

// The system's malware scanner, where it has one: clamd on POSIX systems,
// AMSI on Windows. Each call asks it afresh; it is safe to call from several
// threads at once.
class Scanner {
 public:
  virtual ~Scanner() = default;
  // What the user knows it by, for a sentence ("ClamAV").
  virtual std::string name() const = 0;
  // Its name and version as it gives them ("ClamAV 1.4.6/27000"); empty
  // when it cannot be asked.
  virtual std::string version() = 0;
  // Scans the regular file at `place`, handed over open (never by its path),
  // so the scanner needs no access to the folder it lies in. Nothing but a
  // regular file is opened. Once `cut` is set, the wait for the scanner ends
  // soon (unreachable, "cut short"), so that a stop is quick.
  virtual ScanAnswer scan(const Place& place, const std::atomic<bool>* cut = nullptr) = 0;
};

// How long the scanner is waited for: to take the call, and to answer once
// a file is handed over (plus `per_mib` for each MiB of the file).
struct ScanBounds {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds answer{30000};
  std::chrono::milliseconds per_mib{1000};
};

// The system's scanner, or nullptr where it has none (no clamd configured,
// no AMSI): nothing is asked then.
std::unique_ptr<Scanner> system_scanner(const ScanBounds& bounds = {});

// clamd as its clamd.conf describes it, for the POSIX systems' scanner.
struct ClamdConf {
  std::string local_socket;    // LocalSocket; empty when it has none
  std::string tcp_host;        // a loopback address it listens on; empty for none
  std::uint16_t tcp_port = 0;  // TCPSocket; 0 when it has none
  // Files over the least of MaxFileSize and MaxScanSize are skipped by
  // clamd without a word; streams over StreamMaxLength are refused. 0: no
  // limit.
  std::uint64_t max_file = 100u << 20;
  std::uint64_t max_scan = 400u << 20;
  std::uint64_t max_stream = 100u << 20;
  // Why clamd cannot be reached as it is described; empty when it can.
  std::string unusable;
};
// Reads a clamd.conf's text (clamd's own defaults for what it leaves out).
// A line it cannot read is passed over: clamd itself refuses to start on
// such a file, and says why.
ClamdConf parse_clamd_conf(std::string_view text);
// A size as clamd.conf writes it: "100M", "1024K", "500"; nullopt otherwise.
std::optional<std::uint64_t> clamd_size(std::string_view text);

// clamd as described, asked over its local socket (the file handed over by
// descriptor: FILDES) or, where it listens on TCP alone, over a loopback
// connection (the file's contents streamed: INSTREAM).
std::unique_ptr<Scanner> clamd_scanner(const ClamdConf& conf, const ScanBounds& bounds = {});

}  // namespace tovrel::platform
