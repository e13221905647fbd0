// The native overlay loader's nesting as render passes save and restore it.
#pragma once
#include <cstdint>

extern "C" {

// The loader's native nesting (depth of the running-module stack and the
// function in progress), saved and put back around render passes.
void overlay_loader_nesting_get(int32_t* depth, uint32_t* inprogress);
void overlay_loader_nesting_set(int32_t depth, uint32_t inprogress);

}
