# The benchmark's two halves: a counted replica entered through its real setup stub (the pass
# count in rbp, which no unit touches), and the peak fused multiply-add loops it is measured
# against (twelve independent register chains per iteration).
        .intel_syntax noprefix
        .text

# void runCounted(void (*stub)(), uint64_t passes)
        .globl runCounted
        .type runCounted, @function
runCounted:
        push rbx
        push rbp
        push r12
        push r13
        push r14
        push r15
        sub rsp, 8
        mov rbp, rsi
        call rdi
        vzeroupper
        add rsp, 8
        pop r15
        pop r14
        pop r13
        pop r12
        pop rbp
        pop rbx
        ret
        .size runCounted, . - runCounted

.macro PEAK name, reg
        .globl \name
        .type \name, @function
# void name(uint64_t iterations)
\name:
        vxorpd xmm12, xmm12, xmm12
        vxorpd xmm13, xmm13, xmm13
        .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
        vxorpd xmm\n, xmm\n, xmm\n
        .endr
        .balign 64
1:
        .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
        vfmadd231pd \reg\n, \reg\()12, \reg\()13
        .endr
        dec rdi
        jnz 1b
        vzeroupper
        ret
        .size \name, . - \name
.endm

        PEAK peakFma128, xmm
        PEAK peakFma256, ymm
        PEAK peakFma512, zmm

        .section .note.GNU-stack, "", @progbits
