// The owner of a precompiled header for libraries (see tovi_precompile()).
int toviPchOwner() { return 0; }
