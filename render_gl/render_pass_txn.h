// What the render-pass transaction's own files share: the checkpoint's
// failure reason and the abort detail of the host-nesting comparison.
#pragma once

extern "C" {

const char* render_pass_checkpoint_failure(void);
const char* render_pass_abort_detail(void);
void render_pass_abort_detail_clear(void);

}
