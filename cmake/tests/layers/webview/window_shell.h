#pragma once
// Stands for a header of the window shell.
