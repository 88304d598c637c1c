-- Demo rows. Demo account: identifiant "dr.martin", mot de passe "molavestra2026"
-- (stored as a bcrypt hash).
PRAGMA foreign_keys = ON;

INSERT INTO praticiens (id, identifiant, mot_de_passe_hash, nom, prenom, specialite) VALUES
    (1, 'dr.martin', '$2y$10$n0VozWmFf9IsQG2HFc8qouViRP9xIBCvok2AsvdxOLytmlmZUmxUy', 'Martin', 'Claire', 'Chirurgien-dentiste');

INSERT INTO patients (id, nom, prenom, date_naissance, telephone, email, adresse, notes, cree_le) VALUES
    (1, 'Durand',   'Lucie',    '1985-03-14', '06 12 34 56 78', 'lucie.durand@example.fr',  '12 rue des Lilas, 69003 Lyon',        'Allergie à la pénicilline', '2026-01-05 09:12:00'),
    (2, 'Bernard',  'Thomas',   '1972-11-02', '06 98 76 54 32', 'thomas.bernard@example.fr','4 place Bellecour, 69002 Lyon',       '',                          '2026-01-12 14:40:00'),
    (3, 'Petit',    'Emma',     '2012-06-21', '04 78 11 22 33', '',                         '7 avenue Jean Jaures, 69007 Lyon',    'Suivi orthodontique',       '2026-02-03 10:05:00'),
    (4, 'Moreau',   'Hugo',     '1990-08-30', '07 55 44 33 22', 'hugo.moreau@example.fr',   '25 cours Lafayette, 69006 Lyon',      '',                          '2026-02-18 16:20:00'),
    (5, 'Lefebvre', 'Camille',  '1968-01-09', '06 01 02 03 04', 'c.lefebvre@example.fr',    '3 quai Saint-Antoine, 69002 Lyon',    'Porteuse de bridge 24-26',  '2026-03-02 11:00:00');

INSERT INTO rendez_vous (id, patient_id, praticien_id, debut, duree_minutes, motif, statut) VALUES
    (1, 1, 1, '2026-12-14 09:00', 30, 'Détartrage',                'prevu'),
    (2, 2, 1, '2026-12-14 10:00', 45, 'Soin carie 36',             'prevu'),
    (3, 3, 1, '2026-12-15 14:30', 30, 'Contrôle orthodontique',    'prevu'),
    (4, 4, 1, '2026-12-09 11:00', 60, 'Extraction dent de sagesse','honore'),
    (5, 5, 1, '2026-12-10 16:00', 30, 'Contrôle bridge',           'honore');

-- Numbered in the order of their days of issue.
INSERT INTO factures (id, numero, patient_id, praticien_id, rendez_vous_id, date_facture, statut, emise_le, payee_le,
                      patient_nom, patient_prenom, patient_date_naissance, patient_adresse,
                      praticien_nom, praticien_prenom, praticien_specialite, total_centimes) VALUES
    (1, '2026-0001', 4, 1, 4, '2026-12-09', 'payee', '2026-12-09 12:10:00', '2026-12-09 12:10:00',
     'Moreau', 'Hugo', '1990-08-30', '25 cours Lafayette, 69006 Lyon', 'Martin', 'Claire', 'Chirurgien-dentiste', 10360),
    (2, '2026-0002', 5, 1, 5, '2026-12-10', 'emise', '2026-12-10 16:40:00', NULL,
     'Lefebvre', 'Camille', '1968-01-09', '3 quai Saint-Antoine, 69002 Lyon', 'Martin', 'Claire', 'Chirurgien-dentiste', 6496);

INSERT INTO facture_lignes (facture_id, code_acte, libelle, quantite, prix_centimes) VALUES
    (1, 'HBGD018', 'Avulsion d''une troisième molaire',  1, 8360),
    (1, 'YYYY010', 'Radiographie panoramique',           1, 2000),
    (2, 'HBQK002', 'Radiographie intrabuccale',          1, 1996),
    (2, 'HBMD001', 'Contrôle et ajustement de bridge',   1, 4500);
