#include "launcher/Launcher.h"

int main() {
    return vorn::launcher::runLauncher();
}
