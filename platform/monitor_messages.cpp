/*
 * Builds the texts the monitor backends share, putting in the path and, for errors, the system's
 * reason; nothing is printed here, as callers print or throw the result.
 */
#include "platform/monitor_messages.hpp"

#include <cerrno>
#include <cstring>

namespace tovrel::platform {

std::string startup_failure(const std::string& path, int error) {
  std::string what = "Tovrel cannot watch " + path + ": ";
  switch (error) {
    case ENOENT:
      return what + "the folder does not exist. Create it (mkdir -p '" + path +
             "') and start tovrel again.";
    case ENOTDIR:
      return what + "it is not a folder. Move it aside, create the folder and start tovrel again.";
    case EACCES:
    case EPERM:
      return what + "permission denied. Give your user read access to it (chmod u+rx '" + path +
             "') and start tovrel again.";
    // Errors without a remedy of their own, such as the EIO passed when the FSEvents stream does
    // not start, get only the system's text.
    default:
      return what + std::strerror(error) + ".";
  }
}

std::string unreadable_folder(const std::string& path, int error) {
  return "Tovrel cannot read " + path + ": " + std::strerror(error) +
         ". Files created in it are not screened.";
}

// The polling and FSEvents backends resume with any folder found under that name, even a different
// one.
std::string root_lost(const std::string& path) {
  return "Tovrel lost " + path +
         ": the folder was removed or renamed. Watching resumes when a folder of that name is "
         "back.";
}

std::string root_back(const std::string& path) { return "Tovrel is watching " + path + " again."; }

}  // namespace tovrel::platform
