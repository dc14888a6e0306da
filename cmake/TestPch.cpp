// The target that builds the tests' shared precompiled header (cmake/Vorn.cmake, vorn_test).
int main() {
    return 0;
}
