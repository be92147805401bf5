// kelm-api: the HTTP file server with block metadata under /kelm/.
#include <cstdio>

int main() {
    std::puts("kelm-api 1.7.0.0");
    return 0;
}
