// Imported first by main.tsx: the frame's start-up calls go out before the rest of the page's
// script (React, the frame, the dialogs) has run, so that the core answers them while that runs
// and the first screen renders. The frame takes their replies once it has rendered.
import { makeStartCallsEarly } from "./startCalls";

makeStartCallsEarly();
