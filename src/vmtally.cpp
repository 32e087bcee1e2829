#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0)) {
        printf("vmtally\n");
        return 0;
    }
    return 0;
}
