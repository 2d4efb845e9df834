#pragma once
// Compares a simulated controller's flash file with the image that was meant to be written.

#include "images/MemoryData.h"

#include <QtCore/QString>

// Empty when every image byte inside the flash equals the file's byte at the same place;
// otherwise the first difference (or why the file could not be read), for the operator.
QString compareFlashWithImage(const QString& flashFile, const MemoryData& image);
