// The owner of a precompiled header for executables (see tovi_precompile()).
int main() { return 0; }
