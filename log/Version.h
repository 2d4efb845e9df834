#pragma once
// The program's version, as the project's build names it.

const char* programVersion();
