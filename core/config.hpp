#pragma once

#include <optional>
#include <string>

namespace tovrel {

// Where suspicious files are held: a hidden folder in the home directory,
// outside the watched tree, so that a move into it is never reported.
// Resolved once, by resolve_paths() when the program starts, and the same
// for the whole run; empty before. Code that works with it is given it in a
// `Paths`, so that a test can give its own.
extern const std::string& QUARANTINE_DIR;

// The folders the guard and the commands work in, resolved once when the
// program starts; a test builds its own around a tree of its own.
struct Paths {
  std::string quarantine;  // QUARANTINE_DIR
  // The folder the guard watches: ~/Downloads; where there is none, the
  // desktop's own download folder (~/Téléchargements, ~/Descargas, a folder
  // on another drive), if there is one; else ~/Downloads, for the start to
  // say what is missing.
  std::string downloads;
  std::optional<std::string> home;   // for paths shown as "~/..."; nullopt when none is known
  std::optional<std::string> state;  // the state folder; nullopt when there is none
  // The desktop's home trash; nullopt where none is known, or where the
  // system keeps its own (the Recycle Bin).
  std::optional<std::string> trash;

  // The record of holds, the folder of release tickets, and the lock that
  // keeps one guard running: all in the state folder, so nullopt without it.
  std::optional<std::string> record() const;
  std::optional<std::string> tickets() const;
  std::optional<std::string> guard_lock() const;
  // What the running guard says of its malware scanner, for `tovrel status`.
  std::optional<std::string> scanner_note() const;
};

// Resolves QUARANTINE_DIR and the folders around it from this user's home
// and state folders, as they are now. `main` calls it once, before anything
// else.
Paths resolve_paths();

}  // namespace tovrel
