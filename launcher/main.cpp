/*
 * Registers the program's resources, then ends with runLauncher's result as exit code.
 */
#include "launcher/Launcher.h"

int main() {
    vorn::launcher::registerLauncherResources();
    return vorn::launcher::runLauncher();
}
