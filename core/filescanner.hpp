#pragma once

#include <string>

#include "core/screening.hpp"

namespace tovrel {

// The screening's entry points: `suspiciousfile` here, and the Screening's
// `filescan` and `quarantine`, declared with the class and defined in
// filescanner.cpp. Each is a few lines that call into the screening's parts
// (core/screening, holding, teller, owed_verdicts).

// True when the file's extension is one of this host system's installer or
// executable types (the host system's name taken now).
bool suspiciousfile(const std::string& path);

}  // namespace tovrel
