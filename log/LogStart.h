#pragma once
// What starts every log file (log.txt and each run's own): the banner, then the version that
// writes it.

#include <string>

std::string logStartText();
