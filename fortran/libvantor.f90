! Module libvantor: the libvantor C interface (libvantor_c.h) for Fortran 2008.
!
!   use libvantor
!   type(vantor_pes) :: pes
!   real(c_double) :: xyz(6, n), energy(n), gradient(6, n)
!   integer(c_int) :: status(n)
!   call pes%open("path/to/dataset")                  ! angstrom and eV
!   call pes%evaluate(xyz, energy, gradient, status)   ! one batch, any size
!   call pes%close()
!
! Geometries are columns of xyz: (xA, yA, zA, xB, yB, zB) for a molecule, (x, y, z)
! for an atom, with x along the first surface lattice vector and z the height
! above the topmost surface layer.  The gradient (derivatives of the energy, not
! forces) has the shape of xyz.  status(i) is vantor_inside (0), vantor_outside
! (1: the geometry lies outside the data) or vantor_unusable (2: a coordinate that
! is not finite, or two atoms at one position); energy and gradient are NaN there.
!
! Every procedure takes optional stat and errmsg arguments.  When stat is absent a
! failure stops the program with the library's message (error stop); when it is
! present it receives vantor_ok or an error code, and errmsg the message.
!
! Compile this file with the program and link the library: with CMake, link the
! target libvantor::fortran of find_package(libvantor CONFIG); otherwise
!   gfortran $(pkg-config --variable=fortran_module_source libvantor) prog.f90 $(pkg-config --libs libvantor) \
!            -Wl,-rpath,$(pkg-config --variable=libdir libvantor)
! (with PKG_CONFIG_PATH naming the prefix's lib/pkgconfig for a prefix outside
! the system's paths: docs/c_fortran_julia.md).
module libvantor
    use, intrinsic :: iso_c_binding, only: c_associated, c_char, c_double, c_f_pointer, c_int, c_loc, c_null_char, &
                                           c_null_ptr, c_ptr, c_size_t
    use, intrinsic :: iso_fortran_env, only: error_unit
    implicit none
    private

    public :: c_double, c_int
    public :: vantor_pes, vantor_last_error

    integer(c_int), parameter, public :: vantor_ok = 0
    integer(c_int), parameter, public :: vantor_error_argument = 1
    integer(c_int), parameter, public :: vantor_error_outside = 2
    integer(c_int), parameter, public :: vantor_error_failed = 3
    integer(c_int), parameter, public :: vantor_inside = 0
    integer(c_int), parameter, public :: vantor_outside = 1
    integer(c_int), parameter, public :: vantor_unusable = 2

    ! An open PES (a handle of the C library).  A copy of the object shares the
    ! handle: close it once.
    type :: vantor_pes
        private
        type(c_ptr) :: handle = c_null_ptr
    contains
        procedure :: open => pes_open
        procedure :: open_atom => pes_open_atom
        procedure :: is_open => pes_is_open
        procedure :: is_molecule => pes_is_molecule
        procedure :: atoms => pes_atoms
        procedure :: evaluate => pes_evaluate
        procedure :: lattice => pes_lattice
        procedure :: close => pes_close
    end type vantor_pes

    interface
        function c_vantor_pes_open(path, length_unit, energy_unit) bind(c, name="vantor_pes_open") result(pes)
            import :: c_char, c_ptr
            character(kind=c_char), intent(in) :: path(*), length_unit(*), energy_unit(*)
            type(c_ptr) :: pes
        end function c_vantor_pes_open

        function c_vantor_pes_open_atom(path, length_unit, energy_unit) bind(c, name="vantor_pes_open_atom") &
            result(pes)
            import :: c_char, c_ptr
            character(kind=c_char), intent(in) :: path(*), length_unit(*), energy_unit(*)
            type(c_ptr) :: pes
        end function c_vantor_pes_open_atom

        function c_vantor_pes_is_molecule(pes) bind(c, name="vantor_pes_is_molecule") result(answer)
            import :: c_int, c_ptr
            type(c_ptr), value :: pes
            integer(c_int) :: answer
        end function c_vantor_pes_is_molecule

        function c_vantor_pes_evaluate(pes, n, xyz, energy, gradient, status, threads) &
            bind(c, name="vantor_pes_evaluate") result(code)
            import :: c_double, c_int, c_ptr, c_size_t
            type(c_ptr), value :: pes
            integer(c_size_t), value :: n
            real(c_double), intent(in) :: xyz(*)
            real(c_double), intent(out) :: energy(*), gradient(*)
            type(c_ptr), value :: status
            integer(c_int), value :: threads
            integer(c_int) :: code
        end function c_vantor_pes_evaluate

        function c_vantor_pes_lattice(pes, cell) bind(c, name="vantor_pes_lattice") result(code)
            import :: c_double, c_int, c_ptr
            type(c_ptr), value :: pes
            real(c_double), intent(out) :: cell(4)
            integer(c_int) :: code
        end function c_vantor_pes_lattice

        subroutine c_vantor_pes_close(pes) bind(c, name="vantor_pes_close")
            import :: c_ptr
            type(c_ptr), value :: pes
        end subroutine c_vantor_pes_close

        function c_vantor_last_error() bind(c, name="vantor_last_error") result(text)
            import :: c_ptr
            type(c_ptr) :: text
        end function c_vantor_last_error

        function c_strlen(text) bind(c, name="strlen") result(length)
            import :: c_ptr, c_size_t
            type(c_ptr), value :: text
            integer(c_size_t) :: length
        end function c_strlen
    end interface

contains

    ! The message of the last failure of the C library on this thread ("" when none).
    function vantor_last_error() result(text)
        character(len=:), allocatable :: text
        type(c_ptr) :: pointer
        character(kind=c_char), pointer :: chars(:)
        integer :: k, length
        pointer = c_vantor_last_error()
        if (.not. c_associated(pointer)) then
            text = ""
            return
        end if
        length = int(c_strlen(pointer))
        call c_f_pointer(pointer, chars, [length])
        allocate (character(len=length) :: text)
        do k = 1, length
            text(k:k) = chars(k)
        end do
    end function vantor_last_error

    ! Reports a failure: into stat and errmsg when stat is present, else error stop.
    subroutine report(code, message, stat, errmsg)
        integer(c_int), intent(in) :: code
        character(len=*), intent(in) :: message
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        if (present(errmsg)) errmsg = message
        if (present(stat)) then
            stat = int(code)
        else if (code /= vantor_ok) then
            write (error_unit, "(a)") "libvantor: "//message
            error stop 1
        end if
    end subroutine report

    subroutine open_handle(pes, atom_only, path, length, energy, stat, errmsg)
        class(vantor_pes), intent(inout) :: pes
        logical, intent(in) :: atom_only
        character(len=*), intent(in) :: path
        character(len=*), intent(in), optional :: length, energy
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        character(len=:), allocatable :: length_unit, energy_unit
        length_unit = "angstrom"
        energy_unit = "eV"
        if (present(length)) length_unit = trim(length)
        if (present(energy)) energy_unit = trim(energy)
        call pes%close()
        if (atom_only) then
            pes%handle = c_vantor_pes_open_atom(trim(path)//c_null_char, length_unit//c_null_char, &
                                                energy_unit//c_null_char)
        else
            pes%handle = c_vantor_pes_open(trim(path)//c_null_char, length_unit//c_null_char, &
                                           energy_unit//c_null_char)
        end if
        if (c_associated(pes%handle)) then
            call report(vantor_ok, "", stat, errmsg)
        else
            call report(vantor_error_failed, vantor_last_error(), stat, errmsg)
        end if
    end subroutine open_handle

    ! Opens the dataset folder path: its molecule-surface PES when it has molecule
    ! data, else its atom-surface PES.  length: "angstrom" (default) or "bohr";
    ! energy: "eV" (default), "hartree", "kcal/mol", "kJ/mol" or "J".
    subroutine pes_open(pes, path, length, energy, stat, errmsg)
        class(vantor_pes), intent(inout) :: pes
        character(len=*), intent(in) :: path
        character(len=*), intent(in), optional :: length, energy
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        call open_handle(pes, .false., path, length, energy, stat, errmsg)
    end subroutine pes_open

    ! Opens the atom-surface PES of a dataset (atom or molecule dataset).
    subroutine pes_open_atom(pes, path, length, energy, stat, errmsg)
        class(vantor_pes), intent(inout) :: pes
        character(len=*), intent(in) :: path
        character(len=*), intent(in), optional :: length, energy
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        call open_handle(pes, .true., path, length, energy, stat, errmsg)
    end subroutine pes_open_atom

    logical function pes_is_open(pes)
        class(vantor_pes), intent(in) :: pes
        pes_is_open = c_associated(pes%handle)
    end function pes_is_open

    ! True for a molecule-surface PES (two atoms per geometry).
    logical function pes_is_molecule(pes)
        class(vantor_pes), intent(in) :: pes
        pes_is_molecule = c_vantor_pes_is_molecule(pes%handle) == 1
    end function pes_is_molecule

    ! Atoms per geometry: 2 for a molecule-surface PES, 1 for an atom-surface PES.
    integer function pes_atoms(pes)
        class(vantor_pes), intent(in) :: pes
        pes_atoms = merge(2, 1, pes%is_molecule())
    end function pes_atoms

    ! Energies and gradients of the geometries in the columns of xyz(3*atoms, n).
    ! status(n) is optional: without it a geometry outside the data is a failure
    ! (code vantor_error_outside; the other geometries are still evaluated).
    ! threads: worker threads (default 1; 0 for every processor).
    subroutine pes_evaluate(pes, xyz, energy, gradient, status, threads, stat, errmsg)
        class(vantor_pes), intent(in) :: pes
        real(c_double), intent(in), contiguous :: xyz(:, :)
        real(c_double), intent(out), contiguous :: energy(:)
        real(c_double), intent(out), contiguous :: gradient(:, :)
        integer(c_int), intent(out), optional, contiguous, target :: status(:)
        integer, intent(in), optional :: threads
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        integer :: rows, n, workers
        integer(c_int) :: code
        character(len=160) :: message
        type(c_ptr) :: status_pointer
        if (.not. c_associated(pes%handle)) then
            call report(vantor_error_argument, "evaluate: the PES is not open", stat, errmsg)
            return
        end if
        rows = 3*pes%atoms()
        n = size(xyz, 2)
        if (size(xyz, 1) /= rows .or. any(shape(gradient) /= shape(xyz)) .or. size(energy) /= n) then
            write (message, "(a,i0,a,i0,a)") "evaluate: xyz and gradient must have the shape (", rows, ", n) and &
                &energy n elements; xyz has ", size(xyz, 1), " rows"
            call report(vantor_error_argument, trim(message), stat, errmsg)
            return
        end if
        if (present(status)) then
            if (size(status) /= n) then
                call report(vantor_error_argument, "evaluate: status must have one element per geometry", &
                            stat, errmsg)
                return
            end if
        end if
        if (n == 0) then
            call report(vantor_ok, "", stat, errmsg)
            return
        end if
        workers = 1
        if (present(threads)) workers = threads
        status_pointer = c_null_ptr
        if (present(status)) status_pointer = c_loc(status(1))
        code = c_vantor_pes_evaluate(pes%handle, int(n, c_size_t), xyz, energy, gradient, status_pointer, &
                                     int(workers, c_int))
        if (code == vantor_ok) then
            call report(vantor_ok, "", stat, errmsg)
        else
            call report(code, vantor_last_error(), stat, errmsg)
        end if
    end subroutine pes_evaluate

    ! The surface lattice vectors in the length unit: cell = (a1x, a1y, a2x, a2y).
    subroutine pes_lattice(pes, cell, stat, errmsg)
        class(vantor_pes), intent(in) :: pes
        real(c_double), intent(out) :: cell(4)
        integer, intent(out), optional :: stat
        character(len=*), intent(out), optional :: errmsg
        integer(c_int) :: code
        code = c_vantor_pes_lattice(pes%handle, cell)
        if (code == vantor_ok) then
            call report(vantor_ok, "", stat, errmsg)
        else
            call report(code, vantor_last_error(), stat, errmsg)
        end if
    end subroutine pes_lattice

    ! Releases the handle (a closed PES stays closed).
    subroutine pes_close(pes)
        class(vantor_pes), intent(inout) :: pes
        if (c_associated(pes%handle)) call c_vantor_pes_close(pes%handle)
        pes%handle = c_null_ptr
    end subroutine pes_close

end module libvantor
