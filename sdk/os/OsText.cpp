// Text functions of the OS layer: bounded copies and prints that never write past a buffer.

#include <cstdlib>
#include <cstring>

#include "sdk/os/OsLayer.h"

// The destination needs room for count + 1 bytes, since the terminator comes after the copied
// characters: count 4 may write five bytes. A null source gives an empty string, and the rest is
// not padded with zeroes as strncpy would do.
char* osStrncpy(char* destination, const char* source, std::size_t count) {
    if (destination == nullptr) {
        return destination;
    }
    std::size_t n = 0;
    if (source != nullptr) {
        while (n < count && source[n] != '\0') {
            destination[n] = source[n];
            ++n;
        }
    }
    destination[n] = '\0';
    return destination;
}

char* osStrcat(char* destination, std::size_t destinationSize, const char* source) {
    if (destination == nullptr || destinationSize == 0 || source == nullptr) {
        return destination;
    }
    // A result equal to destinationSize means that no terminator was found inside the buffer.
    const std::size_t used = strnlen(destination, destinationSize);
    if (used >= destinationSize) {
        // Not terminated within its size: terminate it rather than append past the end.
        destination[destinationSize - 1] = '\0';
        return destination;
    }
    std::size_t n = 0;
    // The extra 1 keeps a place for the terminator. With size 8 and "abc" present, four characters
    // fit at indexes 3 to 6 and the terminator goes to 7.
    while (used + n + 1 < destinationSize && source[n] != '\0') {
        destination[used + n] = source[n];
        ++n;
    }
    destination[used + n] = '\0';
    return destination;
}

std::size_t osStrlen(const char* text) {
    return text == nullptr ? 0 : std::strlen(text);
}

// Neither pointer may be null here; only osStrlen and osAtoi accept a null text.
int osStrcmp(const char* a, const char* b) {
    return std::strcmp(a, b);
}

int osStrncmp(const char* a, const char* b, std::size_t count) {
    return std::strncmp(a, b, count);
}

// The const is cast away for the caller's convenience; write through the result only if the text
// itself is writable.
char* osStrchr(const char* text, int character) {
    return const_cast<char*>(std::strchr(text, character));
}

char* osStrrchr(const char* text, int character) {
    return const_cast<char*>(std::strrchr(text, character));
}

std::int32_t osAtoi(const char* text) {
    return text == nullptr ? 0 : static_cast<std::int32_t>(std::atoi(text));
}

// Cuts the text in place by writing terminators over delimiters, so it must be writable. The first
// call passes the text, later ones null with the same context.
char* osStrtok(char* text, const char* delimiters, char** context) {
    return strtok_r(text, delimiters, context);
}

// Answers the length written, or -1 for both an error and a cut text; after a cut the destination
// still holds the terminated beginning.
int osVsnprintf(char* destination, std::size_t size, const char* format, va_list arguments) {
    if (destination == nullptr || size == 0 || format == nullptr) {
        return -1;
    }
    const int needed = std::vsnprintf(destination, size, format, arguments);
    if (needed < 0) {
        destination[0] = '\0';
        return -1;
    }
    // The needed length leaves out the terminator, so with size 6 five characters fit and six
    // count as cut.
    if (static_cast<std::size_t>(needed) >= size) {
        return -1;  // cut to size - 1 characters, already terminated by vsnprintf
    }
    return needed;
}

int osSnprintf(char* destination, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = osVsnprintf(destination, size, format, arguments);
    va_end(arguments);
    return result;
}

// Answers the number of values stored, or EOF when the text ends before the first conversion.
int osSscanf(const char* text, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int result = std::vsscanf(text, format, arguments);
    va_end(arguments);
    return result;
}
