#pragma once
// Text a device sent (a name, a description), made safe for a terminal, log.txt and the window:
// control characters (C0, DEL, C1), backslashes and bytes that are not UTF-8 become \xNN and \\,
// so escape sequences from the network can neither retitle nor clear the operator's terminal.

#include <string>

std::string printableText(const std::string& utf8);
