/* For the diagnostic column of bench/compare only: loaded with LD_PRELOAD
 * into velmor_tool, it turns fsync and fdatasync into calls that do nothing,
 * so that the table can show how much of a save or an optimization is the
 * wait for the disk. The library itself is not changed. */
int fsync(int fd) {
    (void)fd;
    return 0;
}

int fdatasync(int fd) {
    (void)fd;
    return 0;
}
