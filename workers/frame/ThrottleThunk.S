# The units' throttle tail saves rax, rbx, rcx, rdx and r8 to r12, as the calling convention the
# units were written for expects. Under the System V convention the callee may also change rsi,
# rdi and the whole vector, opmask and x87 state, so this thunk keeps them around the callback.
        .intel_syntax noprefix
        .text
        .globl throttleThunk
        .type throttleThunk, @function
throttleThunk:
        push rbp
        mov rbp, rsp
        push rsi
        push rdi
        and rsp, -64
        sub rsp, 4096
        # The header of the save area must start zeroed for xrstor.
        xor eax, eax
        mov ecx, 8
1:      mov qword ptr [rsp + 504 + rcx * 8], rax
        dec ecx
        jnz 1b
        mov eax, 0xFF             # x87, SSE, AVX, MPX, opmask and the two AVX-512 parts
        xor edx, edx
        xsave [rsp]
        call throttleCallback
        mov eax, 0xFF             # x87, SSE, AVX, MPX, opmask and the two AVX-512 parts
        xor edx, edx
        xrstor [rsp]
        lea rsp, [rbp - 16]
        pop rdi
        pop rsi
        pop rbp
        ret
        .size throttleThunk, . - throttleThunk
        .section .note.GNU-stack, "", @progbits
