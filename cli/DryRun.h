#pragma once
// program --dry-run and verify --dry-run: what each controller's run would do, decided as the
// run decides it before anything is sent, and nothing sent to any controller.

#include "cli/FleetCommand.h"

#include <vector>

// Prints it (text or the JSON document); the exit code: 0 when each controller's package is
// known, 3 when a run would stop for a choice only its loaders could settle.
int printDryRun(const char* command, const std::vector<FleetTarget>& targets, const QList<FirmwareInfo>& offered,
                const FleetOptions& options);
