// The application's side of the render passes.
#pragma once

// Start-up: hands the render passes the application's answers and resets
// their statistics and flags.
void app_render_pass_start(void);
