// A C++ host linked against the library through velmor.h and its import
// library (or, on Linux, -lvelmor): WriteM4A and CustomHasData are the C++
// functions the header declares.
// Usage: velmor_linked_host_cpp SOURCE SCRATCH.
#include <cstdio>

#include "contract.h"
#include "velmor.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: velmor_linked_host_cpp SOURCE SCRATCH\n");
        return 2;
    }
    host_exports e = {M4AQueryDLLVersion, ReadM4A,           WriteM4A,  CloseM4A,
                      OptimizeM4A,        GetPredefinedMeta, SetPredefinedMeta, SetCustom,
                      GetCustom,          CustomHasData,     GetCoverArtCount,  DeleteMeta};
    int failures = run_host_contract(&e, argv[1], argv[2]);
    std::printf(failures ? "C++ host: %d failure(s)\n" : "C++ host: linked, contract kept\n",
                failures);
    return failures ? 1 : 0;
}
