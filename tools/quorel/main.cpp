#include <cstdio>

// Placeholder entry point until the sync tool's command line lands.
int main() {
    std::fputs("quorel: not built yet\n", stderr);
    return 2;
}
