/*
 * Turns a loader's error code into its name by indexing a table, so the order of the strings is
 * the mapping.
 */
#include "wire/LoaderErrors.h"

const char* errorName(uint8_t code)
{
    static const char* const names[] = {
        "ERR_OK", "ERR_INVALID_PACKET", "ERR_HEADER_SIZE", "ERR_DATA_SIZE", "ERR_INVALID_STATE",
        "ERR_INVALID_NEW_STATE", "ERR_INVALID_RAM_ADDRESS", "ERR_INVALID_ADDRESS", "ERR_FLASH_INIT",
        "ERR_FLASH_ERASE", "ERR_FLASH_INVALID_SECTOR", "ERR_FLASH_INVALID_ADDRESS", "ERR_FLASH_PROGRAM",
        "ERR_FLASH_PROGRAM_VERIFY", "ERR_BAD_CHECKSUM", "ERR_WRITE_PROTECTED", "ERR_INVALID_START_ADDRESS",
        "ERR_INVALID_SETTING", "ERR_IPC_NO_WRITE", "ERR_IPC_NO_READ",
    };
    // Codes 0 to 19 have names; 20 and above give the fallback.
    return code < sizeof names / sizeof names[0] ? names[code] : "#UNKNOWN#";
}
