#pragma once
// One kelvane-devsim process for the benchmarks: started, waited for, killed by process id.

#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
public:
    SimProcess(const std::string& program, const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

private:
    pid_t pid = -1;
};
