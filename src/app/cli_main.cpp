// hakowake-cli: the runs of the window, from a terminal.
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::fputs("usage: hakowake-cli music [--reorder] FILE...\n", stderr);
    return 1;
}
