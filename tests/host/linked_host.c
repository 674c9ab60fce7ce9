/* A C host linked against the library through velmor.h and its import
 * library (or, on Linux, -lvelmor): every export is called by the name the
 * header declares, WriteM4A and CustomHasData included.
 * Usage: velmor_linked_host_c SOURCE SCRATCH. */
#include <stdio.h>

#include "contract.h"
#include "velmor.h"

int main(int argc, char** argv) {
    host_exports e;
    int failures;
    if (argc != 3) {
        printf("usage: velmor_linked_host_c SOURCE SCRATCH\n");
        return 2;
    }
    e.version = M4AQueryDLLVersion;
    e.read = ReadM4A;
    e.write = WriteM4A;
    e.close = CloseM4A;
    e.optimize = OptimizeM4A;
    e.get_meta = GetPredefinedMeta;
    e.set_meta = SetPredefinedMeta;
    e.set_custom = SetCustom;
    e.get_custom = GetCustom;
    e.custom_has_data = CustomHasData;
    e.cover_count = GetCoverArtCount;
    e.delete_meta = DeleteMeta;
    failures = run_host_contract(&e, argv[1], argv[2]);
    printf(failures ? "C host: %d failure(s)\n" : "C host: linked, contract kept\n", failures);
    return failures ? 1 : 0;
}
