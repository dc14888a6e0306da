// File and console functions of the OS layer: thin wrappers over the standard streams.

#include "sdk/os/OsLayer.h"

// A null answer covers both a missing argument and a file that could not be opened; the caller
// can't tell them apart from the result.
OsFile* osFopen(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr) {
        return nullptr;
    }
    return std::fopen(name, mode);
}

int osFclose(OsFile* file) {
    return file == nullptr ? EOF : std::fclose(file);
}

// For a null stream the answer is 0 elements, the same as when nothing could be written.
std::size_t osFwrite(const void* data, std::size_t size, std::size_t count, OsFile* file) {
    return file == nullptr ? 0 : std::fwrite(data, size, count, file);
}

std::size_t osFread(void* data, std::size_t size, std::size_t count, OsFile* file) {
    return file == nullptr ? 0 : std::fread(data, size, count, file);
}

int osFgetc(OsFile* file) {
    return file == nullptr ? EOF : std::fgetc(file);
}

char* osFgets(char* destination, int size, OsFile* file) {
    return file == nullptr ? nullptr : std::fgets(destination, size, file);
}

int osFputs(const char* text, OsFile* file) {
    return file == nullptr ? EOF : std::fputs(text, file);
}

int osFseek(OsFile* file, long offset, int origin) {
    return file == nullptr ? -1 : std::fseek(file, offset, origin);
}

std::int32_t osFtell(OsFile* file) {
    // A failed ftell answers -1 as well, so a null stream and a failed query look the same.
    return file == nullptr ? -1 : static_cast<std::int32_t>(std::ftell(file));
}

int osFflush(OsFile* file) {
    // Null is passed on deliberately unlike in the neighbouring functions: fflush then flushes all
    // open output streams.
    return std::fflush(file);
}

int osSetvbuf(OsFile* file, char* buffer, int mode, std::size_t size) {
    // The standard library wants this call after opening and before any other operation on the
    // stream. A buffer given here must outlive the stream's use of it.
    return file == nullptr ? -1 : std::setvbuf(file, buffer, mode, size);
}

int osVfprintf(OsFile* file, const char* format, va_list arguments) {
    return file == nullptr ? -1 : std::vfprintf(file, format, arguments);
}

int osFprintf(OsFile* file, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Going through osVfprintf keeps the null-stream answer of -1. The result is held so that
    // va_end runs before the return.
    const int result = osVfprintf(file, format, arguments);
    va_end(arguments);
    return result;
}

int osVprintf(const char* format, va_list arguments) {
    return std::vprintf(format, arguments);
}

int osPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = std::vprintf(format, arguments);
    va_end(arguments);
    return result;
}
