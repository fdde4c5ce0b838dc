/*
 * Runs one CSocksApp and returns its status as the exit code.
 */
#include "app/CSocksApp.h"

int main(int argc, char* argv[]) {
    CSocksApp app(argc, argv);
    app.InitInstance();
    return app.ExitInstance();
}
