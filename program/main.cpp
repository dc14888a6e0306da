/*
 * Hands the command line to runProgram and exits with its result.
 */
#include "program/ProgramEntry.h"

int main(int argc, char** argv) {
    return vorn::runProgram(argc, argv);
}
