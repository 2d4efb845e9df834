#pragma once
// The option word handed from the command line to the main window.

enum KelvaneOption {
    OptShowFirmwareDialog = 0x02,   // "fd": the firmware dialog even for a single match
    OptExtendedBroadcast = 0x04,    // "xb": discovery through raw sockets on every interface
    OptNoZip = 0x08,                // "nza": loose firmware files instead of zip archives
    OptChangedOnly = 0x10,          // "co": erase and write only the flash sectors that differ
};

// The word starts with the dialog bit set: the operator always confirms the package.
constexpr int defaultOptions = OptShowFirmwareDialog;
