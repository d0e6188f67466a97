// The object that builds the library's precompiled header (src/libpch.h).
