# The command-line tool: `make tool` builds build/bin/morvosdbm alone.
# It is installed with its man page by the CMake install rules (tools/).
.PHONY: tool

tool: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target morvosdbm_tool
