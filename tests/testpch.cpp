// The program that builds the tests' precompiled header (tests/testpch.h); it
// does nothing.
int main() { return 0; }
